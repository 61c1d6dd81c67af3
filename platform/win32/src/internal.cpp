#include "internal.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cwctype>
#include <random>

#include "win32/error.h"
#include "win32/paths.h"

namespace win32 {
namespace {

locale_t Utf8Locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  }();
  return loc;
}

}  // namespace

std::string ParentOf(const std::string& p) {
  size_t slash = p.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

wchar_t FoldChar(wchar_t c) {
  if (c < 0x80) return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - 32) : c;
  return static_cast<wchar_t>(towupper_l(static_cast<wint_t>(c), Utf8Locale()));
}

bool EqualNoCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldChar(a[i]) != FoldChar(b[i])) return false;
  }
  return true;
}

int CompareNoCase(std::wstring_view a, std::wstring_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    uint32_t x = static_cast<uint32_t>(FoldChar(a[i]));
    uint32_t y = static_cast<uint32_t>(FoldChar(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::wstring FoldString(std::wstring_view s) {
  std::wstring out(s);
  for (auto& c : out) c = FoldChar(c);
  return out;
}

DWORD ErrnoToWin32(int err, const std::string& linux_path) {
  switch (err) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT: {
      if (!linux_path.empty()) {
        struct stat st;
        if (stat(ParentOf(linux_path).c_str(), &st) != 0) return ERROR_PATH_NOT_FOUND;
      }
      return ERROR_FILE_NOT_FOUND;
    }
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case EEXIST:
      return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENOSPC:
      return ERROR_DISK_FULL;
    case EXDEV:
      return ERROR_NOT_SAME_DEVICE;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    default:
      return ERROR_GEN_FAILURE;
  }
}

BOOL FailErrno(const std::string& linux_path) {
  SetLastError(ErrnoToWin32(errno, linux_path));
  return FALSE;
}

bool BelowPrivateFolder(const std::string& linux_path) {
  const std::string machine = MachineRoot();
  for (std::string p = ParentOf(linux_path); p != "/" && p != "." && p != machine; p = ParentOf(p)) {
    struct stat st;
    if (stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 077) == 0) return true;
  }
  return false;
}

mode_t NewFileMode(const std::string& linux_path) { return BelowPrivateFolder(linux_path) ? 0600 : 0644; }

mode_t NewFolderMode(const std::string& linux_path) { return BelowPrivateFolder(linux_path) ? 0700 : 0755; }

mode_t ReplacementMode(const std::string& linux_path, mode_t old) {
  return BelowPrivateFolder(linux_path) ? (old & 07700) : (old & 07777);
}

bool AtomicWriteFile(const std::string& linux_path, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  std::string tmp = linux_path + ".tmp" + std::to_string(getpid()) + "_" +
                    std::to_string(counter.fetch_add(1));
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, NewFileMode(linux_path));
  if (fd < 0) return false;
  struct stat old;
  if (stat(linux_path.c_str(), &old) == 0) fchmod(fd, ReplacementMode(linux_path, old.st_mode));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      unlink(tmp.c_str());
      errno = e;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // No fsync: the rename alone keeps readers and crashed writers from ever seeing a partial
  // file, which is what Windows callers of these files rely on; fsync per INI key made
  // every profile write cost a disk flush.
  if (close(fd) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    errno = e;
    return false;
  }
  if (rename(tmp.c_str(), linux_path.c_str()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    errno = e;
    return false;
  }
  return true;
}

bool ReadWholeFile(const std::string& linux_path, std::string* bytes) {
  int fd = open(linux_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    close(fd);
    errno = EISDIR;
    return false;
  }
  bytes->clear();
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      errno = e;
      return false;
    }
    if (n == 0) break;
    bytes->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

bool MakeDirs(const std::string& linux_path) {
  struct stat st;
  if (stat(linux_path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  std::string parent = ParentOf(linux_path);
  if (parent != linux_path && parent != "." && !MakeDirs(parent)) return false;
  // The machine root the platform makes is the user's alone: the default one lies below the home
  // folder, whose mode the user chose for other things.
  const mode_t mode = linux_path == MachineRoot() ? 0700 : NewFolderMode(linux_path);
  if (mkdir(linux_path.c_str(), mode) != 0 && errno != EEXIST) return false;
  return stat(linux_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MakePrivateDirs(const std::string& linux_path) {
  const std::string parent = ParentOf(linux_path);
  if (parent != linux_path && parent != "." && !MakeDirs(parent)) return false;
  if (mkdir(linux_path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st;
  if (lstat(linux_path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  if (st.st_uid != geteuid()) {  // another account's folder is not ours to share through
    errno = EACCES;
    return false;
  }
  return (st.st_mode & 077) == 0 || chmod(linux_path.c_str(), st.st_mode & 07700) == 0;
}

bool IsReadOnlyFile(const std::string& linux_path) {
  struct stat st;
  if (stat(linux_path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return (st.st_mode & 0222) == 0;
}

}  // namespace win32
