#include "datacenter/zipreader.h"

#include <windows.h>
#include <win32/crtfile.h>
#include <win32/paths.h>

#include <minizip/unzip.h>

#include <vector>

#include "base/logger.h"
#include "base/string_util.h"

CZipReader::~CZipReader() { Close(); }

bool CZipReader::Open(const std::wstring& path, const std::string& password) {
  Close();
  std::string linuxPath = win32::MapPath(path);
  unzFile zip = unzOpen64(linuxPath.c_str());
  if (zip == nullptr) return false;
  unz_global_info64 info;
  if (unzGetGlobalInfo64(zip, &info) != UNZ_OK) {
    unzClose(zip);
    return false;
  }
  m_zip = zip;
  m_count = static_cast<int>(info.number_entry);
  m_password = password;
  return true;
}

void CZipReader::Close() {
  if (m_zip != nullptr) unzClose(static_cast<unzFile>(m_zip));
  m_zip = nullptr;
  m_count = 0;
}

bool CZipReader::GoTo(int index) {
  if (m_zip == nullptr || index < 0 || index >= m_count) return false;
  unzFile zip = static_cast<unzFile>(m_zip);
  if (unzGoToFirstFile(zip) != UNZ_OK) return false;
  for (int i = 0; i < index; ++i) {
    if (unzGoToNextFile(zip) != UNZ_OK) return false;
  }
  return true;
}

std::wstring CZipReader::Name(int index) {
  if (!GoTo(index)) return std::wstring();
  char name[1024] = {0};
  unz_file_info64 info;
  if (unzGetCurrentFileInfo64(static_cast<unzFile>(m_zip), &info, name, sizeof(name) - 1, nullptr, 0,
                              nullptr, 0) != UNZ_OK) {
    return std::wstring();
  }
  return Utf8ToWide(std::string(name));
}

bool CZipReader::IsSafeEntryName(const std::wstring& name) {
  if (name.empty()) return false;
  if (name[0] == L'/' || name[0] == L'\\') return false;
  if (name.size() >= 2 && name[1] == L':') return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of(L"/\\", start);
    std::wstring part = name.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    if (part == L"..") return false;
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  return true;
}

bool CZipReader::Extract(int index, const std::wstring& dest) {
  if (!GoTo(index)) return false;
  unzFile zip = static_cast<unzFile>(m_zip);
  std::wstring target = dest;
  for (wchar_t& c : target) {
    if (c == L'/') c = L'\\';
  }
  if (!target.empty() && target.back() == L'\\') {
    SHCreateDirectoryExW(nullptr, target.c_str(), nullptr);
    return true;
  }
  size_t slash = target.rfind(L'\\');
  if (slash != std::wstring::npos) SHCreateDirectoryExW(nullptr, target.substr(0, slash).c_str(), nullptr);
  int opened = m_password.empty() ? unzOpenCurrentFile(zip) : unzOpenCurrentFilePassword(zip, m_password.c_str());
  if (opened != UNZ_OK) return false;
  FILE* out = _wfopen(target.c_str(), L"wb");
  if (out == nullptr) {
    unzCloseCurrentFile(zip);
    return false;
  }
  std::vector<char> buffer(64 * 1024);
  bool ok = true;
  while (true) {
    int read = unzReadCurrentFile(zip, buffer.data(), static_cast<unsigned>(buffer.size()));
    if (read < 0) {
      ok = false;
      break;
    }
    if (read == 0) break;
    if (fwrite(buffer.data(), 1, static_cast<size_t>(read), out) != static_cast<size_t>(read)) {
      ok = false;
      break;
    }
  }
  // A wrong password shows as a read error or as a CRC mismatch at the close.
  if (unzCloseCurrentFile(zip) != UNZ_OK) ok = false;
  if (fclose(out) != 0) ok = false;
  if (!ok) DeleteFileW(target.c_str());
  return ok;
}

bool CZipReader::ExtractBelow(int index, const std::wstring& folder) {
  std::wstring name = Name(index);
  if (!IsSafeEntryName(name)) {
    KLOG_WARN(L"log\\Engine.log") << L"zip entry refused, it would leave the target folder: " << name;
    return false;
  }
  return Extract(index, folder + name);
}
