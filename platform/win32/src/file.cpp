#include "win32/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cwctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <mutex>
#include <vector>

#include "internal.h"
#include "win32/codepage.h"
#include "win32/handle.h"
#include "win32/paths.h"

namespace win32 {
namespace {

// Attributes Linux has no bit for (hidden, system, archive) ride in an extended attribute
// where the file system supports one; read-only is the file's write bits.
constexpr char kAttrName[] = "user.kestrun.attributes";
// The creation time SetFileTime stores (a FILETIME value, 8 bytes).
constexpr char kCreationAttrName[] = "user.kestrun.ctime";
constexpr DWORD kKeptAttrs = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

class FileObject : public KernelObject {
 public:
  explicit FileObject(int fd) : fd_(fd) {}
  ~FileObject() override { OnClose(); }
  void OnClose() override {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

class FindObject : public KernelObject {
 public:
  std::vector<WIN32_FIND_DATAW> entries;
  size_t next = 0;
};

std::mutex g_protect_lock;
std::vector<std::string> g_protected;  // Linux paths of write-protected folders

std::string Map(LPCWSTR p) { return MapPath(p ? std::wstring_view(p) : std::wstring_view()); }
std::wstring A2W(LPCSTR p) { return p ? AnsiToWide(p) : std::wstring(); }

void ToFileTime(const struct timespec& ts, FILETIME* ft) {
  uint64_t v = (static_cast<uint64_t>(ts.tv_sec) + 11644473600ull) * 10000000ull +
               static_cast<uint64_t>(ts.tv_nsec) / 100;
  ft->dwLowDateTime = static_cast<DWORD>(v);
  ft->dwHighDateTime = static_cast<DWORD>(v >> 32);
}

DWORD AttributesOf(const std::string& path, const struct stat& st) {
  DWORD a = 0;
  if (S_ISDIR(st.st_mode)) a |= FILE_ATTRIBUTE_DIRECTORY;
  else if ((st.st_mode & 0222) == 0) a |= FILE_ATTRIBUTE_READONLY;
  char buf[16] = {};
  ssize_t n = getxattr(path.c_str(), kAttrName, buf, sizeof buf - 1);
  if (n > 0) a |= static_cast<DWORD>(strtoul(buf, nullptr, 10)) & kKeptAttrs;
  if (a == 0) a = FILE_ATTRIBUTE_NORMAL;
  return a;
}

bool MatchPattern(std::wstring_view pat, std::wstring_view name) {
  // "*" any run, "?" one character; compared without case. "*.*" matches every name.
  if (pat == L"*.*") pat = L"*";
  size_t p = 0, n = 0, star = std::wstring_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pat.size() && (pat[p] == L'?' || FoldChar(pat[p]) == FoldChar(name[n]))) {
      ++p, ++n;
    } else if (p < pat.size() && pat[p] == L'*') {
      star = p++;
      mark = n;
    } else if (star != std::wstring_view::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == L'*') ++p;
  return p == pat.size();
}

void FillFind(const std::wstring& name, const std::string& path, WIN32_FIND_DATAW* d) {
  std::memset(d, 0, sizeof *d);
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    d->dwFileAttributes = AttributesOf(path, st);
    // Linux keeps no creation time: the one SetFileTime stored, else the last write.
    uint64_t created = 0;
    if (getxattr(path.c_str(), kCreationAttrName, &created, sizeof created) == sizeof created) {
      d->ftCreationTime.dwLowDateTime = static_cast<DWORD>(created);
      d->ftCreationTime.dwHighDateTime = static_cast<DWORD>(created >> 32);
    } else {
      ToFileTime(st.st_mtim, &d->ftCreationTime);
    }
    ToFileTime(st.st_atim, &d->ftLastAccessTime);
    ToFileTime(st.st_mtim, &d->ftLastWriteTime);
    if (!S_ISDIR(st.st_mode)) {
      uint64_t size = static_cast<uint64_t>(st.st_size);
      d->nFileSizeHigh = static_cast<DWORD>(size >> 32);
      d->nFileSizeLow = static_cast<DWORD>(size);
    }
  }
  size_t n = name.size() < MAX_PATH - 1 ? name.size() : MAX_PATH - 1;
  std::wmemcpy(d->cFileName, name.data(), n);
  d->cFileName[n] = 0;
}

bool CopyBytes(const std::string& from, const std::string& to, bool fail_if_exists) {
  std::string bytes;
  if (!ReadWholeFile(from, &bytes)) return false;
  struct stat st;
  if (stat(from.c_str(), &st) != 0) return false;
  std::string tmp = to + ".copy" + std::to_string(getpid());
  const mode_t mode = ReplacementMode(to, st.st_mode);
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      close(fd);
      unlink(tmp.c_str());
      errno = e;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  fchmod(fd, mode);
  close(fd);
  int r = fail_if_exists ? renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE)
                         : rename(tmp.c_str(), to.c_str());
  if (r != 0) {
    int e = errno;
    unlink(tmp.c_str());
    errno = e;
    return false;
  }
  return true;
}

BOOL Denied() {
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}

}  // namespace

void SetWriteProtectedFolderForTest(const std::wstring& windows_folder) {
  std::lock_guard<std::mutex> guard(g_protect_lock);
  if (windows_folder.empty()) g_protected.clear();
  else g_protected.push_back(MapPath(windows_folder));
}

bool IsWriteProtected(const std::string& linux_path) {
  std::lock_guard<std::mutex> guard(g_protect_lock);
  for (const auto& folder : g_protected) {
    if (linux_path == folder ||
        (linux_path.size() > folder.size() && linux_path.compare(0, folder.size(), folder) == 0 &&
         linux_path[folder.size()] == '/')) {
      return true;
    }
  }
  return false;
}

bool MakeFolderPrivate(const std::wstring& windows_folder) {
  std::string p = MapPath(windows_folder);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (!MakeDirs(p)) return false;
  struct stat st;
  if (stat(p.c_str(), &st) != 0) return false;
  return (st.st_mode & 077) == 0 || chmod(p.c_str(), st.st_mode & 07700) == 0;
}

}  // namespace win32

using win32::FailErrno;

BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES) {
  std::string p = win32::Map(path);
  if (win32::IsWriteProtected(p)) return win32::Denied();
  if (mkdir(p.c_str(), win32::NewFolderMode(p)) != 0) return FailErrno(p);
  return TRUE;
}

BOOL CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES sa) {
  return CreateDirectoryW(win32::A2W(path).c_str(), sa);
}

BOOL RemoveDirectoryW(LPCWSTR path) {
  std::string p = win32::Map(path);
  if (rmdir(p.c_str()) != 0) return FailErrno(p);
  return TRUE;
}

int SHCreateDirectoryExW(HWND, LPCWSTR path, const SECURITY_ATTRIBUTES*) {
  if (!path || !*path) {
    SetLastError(ERROR_PATH_NOT_FOUND);  // Windows' answer for an empty or relative path
    return ERROR_PATH_NOT_FOUND;
  }
  std::string p = win32::Map(path);
  struct stat st;
  if (stat(p.c_str(), &st) == 0) {
    DWORD e = S_ISDIR(st.st_mode) ? ERROR_ALREADY_EXISTS : ERROR_FILE_EXISTS;
    SetLastError(e);
    return static_cast<int>(e);
  }
  if (win32::IsWriteProtected(p)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return ERROR_ACCESS_DENIED;
  }
  if (!win32::MakeDirs(p)) {
    DWORD e = errno == ENOTDIR || errno == EEXIST ? ERROR_PATH_NOT_FOUND : win32::ErrnoToWin32(errno, p);
    SetLastError(e);
    return static_cast<int>(e);
  }
  return ERROR_SUCCESS;
}

BOOL PathFileExistsW(LPCWSTR path) {
  if (!path) return FALSE;
  struct stat st;
  if (stat(win32::Map(path).c_str(), &st) != 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  return TRUE;
}

BOOL PathFileExistsA(LPCSTR path) { return path ? PathFileExistsW(win32::A2W(path).c_str()) : FALSE; }

DWORD GetFileAttributesW(LPCWSTR path) {
  std::string p = win32::Map(path);
  struct stat st;
  if (stat(p.c_str(), &st) != 0) {
    FailErrno(p);
    return INVALID_FILE_ATTRIBUTES;
  }
  return win32::AttributesOf(p, st);
}

DWORD GetFileAttributesA(LPCSTR path) { return GetFileAttributesW(win32::A2W(path).c_str()); }

BOOL SetFileAttributesW(LPCWSTR path, DWORD attributes) {
  std::string p = win32::Map(path);
  struct stat st;
  if (stat(p.c_str(), &st) != 0) return FailErrno(p);
  if (!S_ISDIR(st.st_mode)) {
    mode_t mode = st.st_mode & 07777;
    mode = (attributes & FILE_ATTRIBUTE_READONLY) ? (mode & ~0222) : (mode | 0200);
    if (chmod(p.c_str(), mode) != 0) return FailErrno(p);
  }
  DWORD kept = attributes & win32::kKeptAttrs;
  if (kept) {
    std::string v = std::to_string(kept);
    setxattr(p.c_str(), win32::kAttrName, v.data(), v.size(), 0);  // best effort
  } else {
    removexattr(p.c_str(), win32::kAttrName);
  }
  return TRUE;
}

BOOL SetFileAttributesA(LPCSTR path, DWORD attributes) {
  return SetFileAttributesW(win32::A2W(path).c_str(), attributes);
}

BOOL DeleteFileW(LPCWSTR path) {
  std::string p = win32::Map(path);
  struct stat st;
  if (lstat(p.c_str(), &st) != 0) return FailErrno(p);
  if (S_ISDIR(st.st_mode) || win32::IsReadOnlyFile(p) || win32::IsWriteProtected(p)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (unlink(p.c_str()) != 0) return FailErrno(p);
  return TRUE;
}

BOOL DeleteFileA(LPCSTR path) { return DeleteFileW(win32::A2W(path).c_str()); }

BOOL MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) {
  std::string f = win32::Map(from), t = win32::Map(to);
  struct stat st;
  if (lstat(f.c_str(), &st) != 0) return FailErrno(f);
  if (win32::IsWriteProtected(f) || win32::IsWriteProtected(t)) return win32::Denied();
  bool replace = (flags & MOVEFILE_REPLACE_EXISTING) != 0;
  struct stat tst;
  if (replace && lstat(t.c_str(), &tst) == 0 && (S_ISDIR(tst.st_mode) || win32::IsReadOnlyFile(t))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  int r = replace ? rename(f.c_str(), t.c_str())
                  : renameat2(AT_FDCWD, f.c_str(), AT_FDCWD, t.c_str(), RENAME_NOREPLACE);
  if (r == 0) return TRUE;
  if (errno == EEXIST) {
    SetLastError(ERROR_ALREADY_EXISTS);
    return FALSE;
  }
  if (errno == EXDEV && (flags & MOVEFILE_COPY_ALLOWED) && !S_ISDIR(st.st_mode)) {
    if (!win32::CopyBytes(f, t, !replace)) {
      if (errno == EEXIST) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return FALSE;
      }
      return FailErrno(t);
    }
    unlink(f.c_str());
    return TRUE;
  }
  return FailErrno(t);
}

BOOL MoveFileW(LPCWSTR from, LPCWSTR to) { return MoveFileExW(from, to, MOVEFILE_COPY_ALLOWED); }

BOOL CopyFileW(LPCWSTR from, LPCWSTR to, BOOL failIfExists) {
  std::string f = win32::Map(from), t = win32::Map(to);
  struct stat st;
  if (stat(f.c_str(), &st) != 0) return FailErrno(f);
  if (S_ISDIR(st.st_mode) || win32::IsWriteProtected(t)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  struct stat tst;
  if (stat(t.c_str(), &tst) == 0) {
    if (failIfExists) {
      SetLastError(ERROR_FILE_EXISTS);
      return FALSE;
    }
    if (S_ISDIR(tst.st_mode) || win32::IsReadOnlyFile(t)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
  }
  if (!win32::CopyBytes(f, t, failIfExists)) {
    if (errno == EEXIST) {
      SetLastError(ERROR_FILE_EXISTS);
      return FALSE;
    }
    return FailErrno(t);
  }
  return TRUE;
}

BOOL CopyFileA(LPCSTR from, LPCSTR to, BOOL failIfExists) {
  return CopyFileW(win32::A2W(from).c_str(), win32::A2W(to).c_str(), failIfExists);
}

HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD, LPSECURITY_ATTRIBUTES, DWORD disposition,
                   DWORD, HANDLE) {
  std::string p = win32::Map(path);
  bool write = (access & (GENERIC_WRITE | GENERIC_ALL)) != 0;
  bool read = (access & (GENERIC_READ | GENERIC_ALL)) != 0 || !write;
  int flags = O_CLOEXEC | (read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY);
  struct stat st;
  bool existed = stat(p.c_str(), &st) == 0;
  if (existed && S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  switch (disposition) {
    case CREATE_NEW:
      flags |= O_CREAT | O_EXCL;
      break;
    case CREATE_ALWAYS:
      flags |= O_CREAT | O_TRUNC;
      break;
    case OPEN_EXISTING:
      break;
    case OPEN_ALWAYS:
      flags |= O_CREAT;
      break;
    case TRUNCATE_EXISTING:
      flags |= O_TRUNC;
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
  }
  bool changes = write || disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING ||
                 (!existed && (disposition == CREATE_NEW || disposition == OPEN_ALWAYS));
  if (changes && win32::IsWriteProtected(p)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  if (existed && (write || disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) &&
      win32::IsReadOnlyFile(p)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  int fd = open(p.c_str(), flags, win32::NewFileMode(p));
  if (fd < 0) {
    if (errno == EEXIST) {
      SetLastError(ERROR_FILE_EXISTS);
    } else {
      FailErrno(p);
    }
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = win32::RegisterHandle(std::make_shared<win32::FileObject>(fd));
  SetLastError(existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS)
                   ? ERROR_ALREADY_EXISTS
                   : ERROR_SUCCESS);
  return h;
}

HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                   DWORD disposition, DWORD flags, HANDLE templ) {
  return CreateFileW(win32::A2W(path).c_str(), access, share, sa, disposition, flags, templ);
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped) {
  auto f = win32::LookupHandleAs<win32::FileObject>(file);
  if (read) *read = 0;
  if (!f || f->fd() < 0 || overlapped) {
    SetLastError(f ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  ssize_t n;
  do {
    n = ::read(f->fd(), buffer, toRead);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return FailErrno();
  if (read) *read = static_cast<DWORD>(n);
  return TRUE;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written,
               LPOVERLAPPED overlapped) {
  auto f = win32::LookupHandleAs<win32::FileObject>(file);
  if (written) *written = 0;
  if (!f || f->fd() < 0 || overlapped) {
    SetLastError(f ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  DWORD done = 0;
  while (done < toWrite) {
    ssize_t n = ::write(f->fd(), static_cast<const char*>(buffer) + done, toWrite - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (written) *written = done;
      return FailErrno();
    }
    done += static_cast<DWORD>(n);
  }
  if (written) *written = done;
  return TRUE;
}

BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size) {
  auto f = win32::LookupHandleAs<win32::FileObject>(file);
  struct stat st;
  if (!f || fstat(f->fd(), &st) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  size->QuadPart = st.st_size;
  return TRUE;
}

DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh) {
  LARGE_INTEGER li;
  if (!GetFileSizeEx(file, &li)) return INVALID_FILE_SIZE;
  if (sizeHigh) *sizeHigh = static_cast<DWORD>(static_cast<uint64_t>(li.QuadPart) >> 32);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(li.QuadPart);
}

DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD method) {
  auto f = win32::LookupHandleAs<win32::FileObject>(file);
  if (!f) {
    SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_SET_FILE_POINTER;
  }
  int64_t off = distanceHigh ? ((static_cast<int64_t>(*distanceHigh) << 32) |
                                static_cast<uint32_t>(distance))
                             : distance;
  int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : SEEK_END;
  off_t r = lseek(f->fd(), off, whence);
  if (r < 0) {
    SetLastError(ERROR_NEGATIVE_SEEK);
    return INVALID_SET_FILE_POINTER;
  }
  if (distanceHigh) *distanceHigh = static_cast<LONG>(static_cast<uint64_t>(r) >> 32);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(r);
}

BOOL SetEndOfFile(HANDLE file) {
  auto f = win32::LookupHandleAs<win32::FileObject>(file);
  if (!f) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  off_t pos = lseek(f->fd(), 0, SEEK_CUR);
  if (pos < 0 || ftruncate(f->fd(), pos) != 0) return FailErrno();
  return TRUE;
}

BOOL FlushFileBuffers(HANDLE file) {
  auto f = win32::LookupHandleAs<win32::FileObject>(file);
  if (!f) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (fsync(f->fd()) != 0) return FailErrno();
  return TRUE;
}

HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data) {
  std::wstring pat = pattern ? pattern : L"";
  size_t sep = pat.find_last_of(L"\\/");
  std::wstring dir_part = sep == std::wstring::npos ? L"" : pat.substr(0, sep + 1);
  std::wstring name_part = sep == std::wstring::npos ? pat : pat.substr(sep + 1);
  if (name_part.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  std::string dir = win32::MapPath(dir_part);  // empty: the executable's folder
  auto find = std::make_shared<win32::FindObject>();
  bool wild = name_part.find_first_of(L"*?") != std::wstring::npos;
  if (!wild) {
    std::string p = win32::MapPath(pat);
    struct stat st;
    if (stat(p.c_str(), &st) != 0) {
      FailErrno(p);
      return INVALID_HANDLE_VALUE;
    }
    WIN32_FIND_DATAW d;
    size_t slash = p.find_last_of('/');
    win32::FillFind(win32::Utf8ToWidePath(p.substr(slash + 1)), p, &d);
    find->entries.push_back(d);
  } else {
    DIR* dh = opendir(dir.c_str());
    if (!dh) {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
    std::vector<std::wstring> names;
    while (dirent* e = readdir(dh)) names.push_back(win32::Utf8ToWidePath(e->d_name));
    closedir(dh);
    // NTFS lists a folder in the order of its names compared without case, so that "the one
    // listed last" is the same on every run.
    auto upper = [](std::wstring n) {
      for (wchar_t& c : n) c = static_cast<wchar_t>(std::towupper(c));
      return n;
    };
    std::sort(names.begin(), names.end(), [&](const std::wstring& a, const std::wstring& b) {
      std::wstring ua = upper(a), ub = upper(b);
      return ua != ub ? ua < ub : a < b;
    });
    bool at_root = dir == "/" || dir == win32::MachineRoot() ||
                   (dir.size() == win32::MachineRoot().size() + 2 &&
                    dir.compare(0, win32::MachineRoot().size(), win32::MachineRoot()) == 0);
    for (const std::wstring& n : names) {
      if (at_root && (n == L"." || n == L"..")) continue;
      if (!win32::MatchPattern(name_part, n)) continue;
      WIN32_FIND_DATAW d;
      win32::FillFind(n, dir + "/" + win32::WideToUtf8Path(n), &d);
      find->entries.push_back(d);
    }
    if (find->entries.empty()) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
  }
  *data = find->entries[0];
  find->next = 1;
  return win32::RegisterHandle(find);
}

BOOL FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW data) {
  auto f = win32::LookupHandleAs<win32::FindObject>(find);
  if (!f) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (f->next >= f->entries.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  *data = f->entries[f->next++];
  return TRUE;
}

BOOL FindClose(HANDLE find) {
  if (!win32::LookupHandleAs<win32::FindObject>(find)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return CloseHandle(find);
}

DWORD GetTempPathW(DWORD size, LPWSTR buffer) {
  std::wstring t = L"C:\\Windows\\Temp\\";
  win32::MakeDirs(win32::MapPath(t));
  if (size <= t.size() || !buffer) return static_cast<DWORD>(t.size() + 1);
  std::wmemcpy(buffer, t.c_str(), t.size() + 1);
  return static_cast<DWORD>(t.size());
}

BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* lastAccess, const FILETIME* lastWrite) {
  auto f = win32::LookupHandleAs<win32::FileObject>(file);
  if (!f) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  auto toSpec = [](const FILETIME* ft, struct timespec* ts) {
    if (ft == nullptr) {
      ts->tv_sec = 0;
      ts->tv_nsec = UTIME_OMIT;
      return;
    }
    uint64_t v = (static_cast<uint64_t>(ft->dwHighDateTime) << 32) | ft->dwLowDateTime;
    uint64_t unix100ns = v - 11644473600ull * 10000000ull;
    ts->tv_sec = static_cast<time_t>(unix100ns / 10000000ull);
    ts->tv_nsec = static_cast<long>((unix100ns % 10000000ull) * 100);
  };
  struct timespec times[2];
  toSpec(lastAccess, &times[0]);
  toSpec(lastWrite, &times[1]);
  if ((lastAccess != nullptr || lastWrite != nullptr) && futimens(f->fd(), times) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (creation != nullptr) {
    uint64_t v = (static_cast<uint64_t>(creation->dwHighDateTime) << 32) | creation->dwLowDateTime;
    if (fsetxattr(f->fd(), win32::kCreationAttrName, &v, sizeof v, 0) != 0) {
      SetLastError(ERROR_NOT_SUPPORTED);
      return FALSE;
    }
  }
  return TRUE;
}
