#include "win32/crtfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal.h"
#include "win32/codepage.h"
#include "win32/file.h"
#include "win32/paths.h"

namespace win32 {
namespace {

// One stream opened in text mode: the C runtime's translation between the bytes on disk
// and what the program reads and writes. Binary streams use the same cookie with text off.
struct Cookie {
  int fd = -1;
  bool text = true;
  bool ended = false;  // a 0x1A byte was read: the stream reads as ended until a seek
  unsigned char raw[4096];
  size_t rpos = 0, rlen = 0;  // bytes read ahead from the file and not yet handed out

  int Next() {
    if (rpos == rlen) {
      ssize_t n;
      do {
        n = ::read(fd, raw, sizeof raw);
      } while (n < 0 && errno == EINTR);
      if (n < 0) return -2;
      if (n == 0) return -1;
      rpos = 0;
      rlen = static_cast<size_t>(n);
    }
    return raw[rpos++];
  }
  int Peek() {
    int c = Next();
    if (c >= 0) --rpos;
    return c;
  }
};

ssize_t CookieRead(void* c, char* buf, size_t size) {
  auto* k = static_cast<Cookie*>(c);
  if (!k->text && k->rpos == k->rlen) {
    ssize_t n;
    do {
      n = ::read(k->fd, buf, size);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  if (k->ended) return 0;
  size_t out = 0;
  while (out < size) {
    int ch = k->Next();
    if (ch == -2) return out ? static_cast<ssize_t>(out) : -1;
    if (ch == -1) break;
    if (k->text && ch == 0x1A) {
      k->ended = true;
      break;
    }
    if (k->text && ch == '\r' && k->Peek() == '\n') {
      k->Next();
      ch = '\n';
    }
    buf[out++] = static_cast<char>(ch);
  }
  return static_cast<ssize_t>(out);
}

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

ssize_t CookieWrite(void* c, const char* buf, size_t size) {
  auto* k = static_cast<Cookie*>(c);
  if (k->rpos != k->rlen) {  // switching from reading: put the file position back
    lseek(k->fd, -static_cast<off_t>(k->rlen - k->rpos), SEEK_CUR);
    k->rpos = k->rlen = 0;
  }
  if (!k->text) return WriteAll(k->fd, buf, size) ? static_cast<ssize_t>(size) : -1;
  std::string out = TextModeEncode(std::string_view(buf, size));
  return WriteAll(k->fd, out.data(), out.size()) ? static_cast<ssize_t>(size) : -1;
}

int CookieSeek(void* c, off64_t* pos, int whence) {
  auto* k = static_cast<Cookie*>(c);
  off64_t off = *pos;
  if (whence == SEEK_CUR) off -= static_cast<off64_t>(k->rlen - k->rpos);
  off64_t r = lseek64(k->fd, off, whence);
  if (r < 0) return -1;
  k->rpos = k->rlen = 0;
  k->ended = false;
  *pos = r;
  return 0;
}

int CookieClose(void* c) {
  auto* k = static_cast<Cookie*>(c);
  int r = ::close(k->fd);
  delete k;
  return r;
}

FILE* Open(const std::string& linux_path, std::wstring_view mode) {
  std::wstring flags(mode.substr(0, mode.find(L',')));
  std::wstring ccs;
  size_t comma = mode.find(L',');
  while (comma != std::wstring_view::npos) {
    size_t next = mode.find(L',', comma + 1);
    std::wstring part(mode.substr(comma + 1, next == std::wstring_view::npos ? std::wstring_view::npos
                                                                             : next - comma - 1));
    while (!part.empty() && part[0] == L' ') part.erase(0, 1);
    if (part.size() > 4 && EqualNoCase(part.substr(0, 4), L"ccs=")) ccs = FoldString(part.substr(4));
    comma = next;
  }
  if (flags.empty() || (flags[0] != L'r' && flags[0] != L'w' && flags[0] != L'a')) {
    errno = EINVAL;
    return nullptr;
  }
  bool plus = flags.find(L'+') != std::wstring::npos;
  bool binary = flags.find(L'b') != std::wstring::npos;
  bool excl = flags.find(L'x') != std::wstring::npos;
  bool utf8 = false;
  if (!ccs.empty()) {
    if (ccs != L"UTF-8" || binary) {
      errno = EINVAL;
      return nullptr;
    }
    utf8 = true;
  }
  int oflags = O_CLOEXEC;
  const char* cmode;
  switch (flags[0]) {
    case L'r':
      oflags |= plus ? O_RDWR : O_RDONLY;
      cmode = plus ? "r+" : "r";
      break;
    case L'w':
      oflags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC | (excl ? O_EXCL : 0);
      cmode = plus ? "w+" : "w";
      break;
    default:
      oflags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
      cmode = plus ? "a+" : "a";
      break;
  }
  struct stat st;
  if (flags[0] != L'r' || plus) {
    if (IsWriteProtected(linux_path) ||
        (stat(linux_path.c_str(), &st) == 0 && IsReadOnlyFile(linux_path))) {
      errno = EACCES;
      return nullptr;
    }
  }
  int fd = ::open(linux_path.c_str(), oflags, NewFileMode(linux_path));
  if (fd < 0) return nullptr;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    errno = EACCES;
    return nullptr;
  }
  if (utf8) {
    if (flags[0] != L'r' && st.st_size == 0) {
      if (!WriteAll(fd, "\xEF\xBB\xBF", 3)) {
        ::close(fd);
        return nullptr;
      }
    } else if (flags[0] == L'r') {
      char bom[3];
      ssize_t n = ::read(fd, bom, 3);
      if (!(n == 3 && std::memcmp(bom, "\xEF\xBB\xBF", 3) == 0)) lseek(fd, 0, SEEK_SET);
    }
  }
  auto* cookie = new Cookie;
  cookie->fd = fd;
  cookie->text = !binary;
  cookie_io_functions_t io{CookieRead, CookieWrite, CookieSeek, CookieClose};
  FILE* f = fopencookie(cookie, cmode, io);
  if (!f) {
    int e = errno;
    ::close(fd);
    delete cookie;
    errno = e;
  }
  return f;
}

}  // namespace

std::string TextModeDecode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == 0x1A) break;
    if (c == '\r' && i + 1 < in.size() && in[i + 1] == '\n') continue;
    out += c;
  }
  return out;
}

std::string TextModeEncode(std::string_view in) {
  std::string out;
  out.reserve(in.size() + in.size() / 16);
  for (char c : in) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

bool ReadTextFile(std::wstring_view path, std::string* content) {
  std::string bytes;
  if (!ReadWholeFile(MapPath(path), &bytes)) return false;
  *content = TextModeDecode(bytes);
  return true;
}

bool WriteTextFile(std::wstring_view path, std::string_view content, bool append) {
  FILE* f = Open(MapPath(path), append ? L"a" : L"w");
  if (!f) return false;
  bool ok = fwrite(content.data(), 1, content.size(), f) == content.size();
  return fclose(f) == 0 && ok;
}

bool WriteWide(FILE* file, std::wstring_view text) {
  std::string u = WideToUtf8(text);
  return fwrite(u.data(), 1, u.size(), file) == u.size();
}

bool ReadWideLine(FILE* file, std::wstring* line) {
  std::string bytes;
  int c;
  while ((c = fgetc(file)) != EOF) {
    bytes += static_cast<char>(c);
    if (c == '\n') break;
  }
  if (bytes.empty()) return false;
  *line = Utf8ToWide(bytes);
  return true;
}

}  // namespace win32

FILE* _wfsopen(const wchar_t* path, const wchar_t* mode, int) {
  if (!path || !mode) {
    errno = EINVAL;
    return nullptr;
  }
  return win32::Open(win32::MapPath(path), mode);
}

FILE* _wfopen(const wchar_t* path, const wchar_t* mode) { return _wfsopen(path, mode, _SH_DENYNO); }

errno_t _wfopen_s(FILE** file, const wchar_t* path, const wchar_t* mode) {
  if (!file) return EINVAL;
  *file = _wfsopen(path, mode, _SH_DENYNO);
  return *file ? 0 : errno;
}

FILE* _fsopen(const char* path, const char* mode, int share) {
  if (!path || !mode) {
    errno = EINVAL;
    return nullptr;
  }
  std::wstring wmode;
  for (const char* m = mode; *m; ++m) wmode += static_cast<wchar_t>(static_cast<unsigned char>(*m));
  return _wfsopen(win32::AnsiToWide(path).c_str(), wmode.c_str(), share);
}

errno_t fopen_s(FILE** file, const char* path, const char* mode) {
  if (!file) return EINVAL;
  *file = _fsopen(path, mode, _SH_DENYNO);
  return *file ? 0 : errno;
}
