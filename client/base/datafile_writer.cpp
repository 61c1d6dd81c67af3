#include "base/datafile_writer.h"

#include <windows.h>
#include <win32/toolhelp.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cwctype>

namespace {

std::wstring FolderOf(const std::wstring& path) {
  size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

// The writer's pid of a temporary file name of `file` ("<file>.<pid>-<n>.kstmp"), 0 when the
// name is not one.
DWORD WriterOf(const std::wstring& name, const std::wstring& file) {
  const std::wstring suffix = kDataFileTempSuffix;
  if (name.size() <= file.size() + 1 + suffix.size()) return 0;
  for (size_t i = 0; i < file.size(); ++i) {
    if (std::towlower(name[i]) != std::towlower(file[i])) return 0;
  }
  if (name[file.size()] != L'.' || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return 0;
  const std::wstring middle = name.substr(file.size() + 1, name.size() - file.size() - 1 - suffix.size());
  size_t dash = middle.find(L'-');
  if (dash == 0 || dash == std::wstring::npos || dash + 1 == middle.size()) return 0;
  DWORD pid = 0;
  for (size_t i = 0; i < middle.size(); ++i) {
    if (i == dash) continue;
    if (middle[i] < L'0' || middle[i] > L'9') return 0;
    if (i < dash) pid = pid * 10 + static_cast<DWORD>(middle[i] - L'0');
  }
  return pid;
}

}  // namespace

int RemoveDeadWritersTempFiles(const std::wstring& path) {
  const std::wstring folder = FolderOf(path);
  const std::wstring file = path.substr(folder.size());
  if (file.empty()) return 0;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((path + L".*" + kDataFileTempSuffix).c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return 0;
  const DWORD self = GetCurrentProcessId();
  int removed = 0;
  do {
    const DWORD pid = WriterOf(data.cFileName, file);
    // A live writer (this process's other threads among them) is still writing its file.
    if (pid == 0 || pid == self || win32::ProcessAlive(pid)) continue;
    if (DeleteFileW((folder + data.cFileName).c_str())) ++removed;
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return removed;
}

bool WriteFileReplacing(const std::wstring& path, const std::string& bytes, bool textMode) {
  static std::atomic<uint32_t> counter{0};
  RemoveDeadWritersTempFiles(path);
  const DWORD before = GetFileAttributesW(path.c_str());
  std::wstring temporary;
  FILE* file = nullptr;
  // A name taken already is one an earlier process of this pid left: the next number is free.
  for (int tries = 0; tries < 8 && file == nullptr; ++tries) {
    temporary = path + L"." + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(counter.fetch_add(1)) +
                kDataFileTempSuffix;
    file = _wfopen(temporary.c_str(), textMode ? L"wx" : L"wbx");
    if (file == nullptr && errno != EEXIST) return false;
  }
  if (file == nullptr) return false;
  bool ok = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  ok = fflush(file) == 0 && ok;
  ok = fclose(file) == 0 && ok;
  if (!ok || !MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    const int why = errno;
    DeleteFileW(temporary.c_str());
    errno = why;
    return false;
  }
  // As ReplaceFileW does, the new file keeps the old one's hidden and system marks (the
  // download windows hide the state files).
  const DWORD marks = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  if (before != INVALID_FILE_ATTRIBUTES && (before & marks) != 0) SetFileAttributesW(path.c_str(), before & marks);
  return true;
}
