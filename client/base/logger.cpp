#include "base/logger.h"

#include <fcntl.h>
#include <unistd.h>
#include <win32/file.h>
#include <win32/paths.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <ostream>

#include "base/string_util.h"

namespace {

std::mutex& ConfigLock() {
  static std::mutex lock;
  return lock;
}
LogConfig& Config() {
  static LogConfig config;
  return config;
}
// Serialises line writes and the move of a full file, so lines of several threads stay whole
// and a full file is moved once.
std::mutex& WriteLock() {
  static std::mutex lock;
  return lock;
}

bool IsValidUtf8(const std::string& s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t extra;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= n) return false;
    for (size_t k = 1; k <= extra; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

std::wstring NarrowToWide(const std::string& text) {
  if (text.empty()) return std::wstring();
  unsigned int cp = IsValidUtf8(text) ? kCodePageUtf8 : kCodePageGbk;
  return MultiByteToWide(text.data(), static_cast<int>(text.size()), cp);
}

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp + (mp < 10 ? 3 : -9);
  y += m <= 2;
}

// The moved-aside name: the stamp put before every ".log" of the file name (never of a folder).
std::wstring StampedPath(const std::wstring& path, const std::wstring& stamp) {
  size_t slash = path.find_last_of(L"\\/");
  size_t nameStart = slash == std::wstring::npos ? 0 : slash + 1;
  std::wstring folder = path.substr(0, nameStart);
  std::wstring name = path.substr(nameStart);
  ReplaceAllWString(name, L".log", stamp + L".log");
  return folder + name;
}

void MoveFullFileAside(const std::wstring& path, const SYSTEMTIME& t) {
  for (int n = 0; n < 1000; ++n) {
    wchar_t stamp[256];
    if (n == 0) {
      std::swprintf(stamp, 256, L"[%02d_%02d_%02d] ", t.wYear, t.wMonth, t.wDay);
    } else {
      std::swprintf(stamp, 256, L"[%02d_%02d_%02d_%d] ", t.wYear, t.wMonth, t.wDay, n);
    }
    std::wstring target = StampedPath(path, stamp);
    if (target == path) return;  // no ".log" in the name: nothing to move to
    if (MoveFileExW(path.c_str(), target.c_str(), MOVEFILE_COPY_ALLOWED)) return;
    if (GetLastError() != ERROR_ALREADY_EXISTS && GetLastError() != ERROR_FILE_EXISTS) return;
  }
}

}  // namespace

void InitLogConfig() {
  LogConfig config;
  std::wstring path = GetExeDir() + L"proto.ini";
  if (PathFileExistsW(path.c_str())) {
    config.OpenLog = GetPrivateProfileIntW(L"log", L"OpenLog", 0, path.c_str()) != 0;
    config.ThreadSafe = GetPrivateProfileIntW(L"log", L"ThreadSafe", 0, path.c_str()) != 0;
    UINT level = GetPrivateProfileIntW(L"log", L"Level", -1, path.c_str());
    if (level != 0xFFFFFFFFu) config.Level = level;
    UINT size = GetPrivateProfileIntW(L"log", L"TruncateSize", 0, path.c_str());
    if (size != 0) config.TruncateSize = size;
  }
  SetLogConfig(config);
}

LogConfig GetLogConfig() {
  std::lock_guard<std::mutex> guard(ConfigLock());
  return Config();
}

void SetLogConfig(const LogConfig& config) {
  std::lock_guard<std::mutex> guard(ConfigLock());
  Config() = config;
}

std::wstring GetExeDir() {
  wchar_t path[MAX_PATH + 1] = {0};
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (n == 0 || n > MAX_PATH) return std::wstring();
  std::wstring full(path, n);
  size_t slash = full.find_last_of(L'\\');
  if (slash == std::wstring::npos) return std::wstring();
  return full.substr(0, slash + 1);
}

SYSTEMTIME GetUtc8Time() {
  SYSTEMTIME utc;
  GetSystemTime(&utc);
  int64_t days = DaysFromCivil(utc.wYear, utc.wMonth, utc.wDay);
  int64_t secs = days * 86400 + utc.wHour * 3600 + utc.wMinute * 60 + utc.wSecond + 8 * 3600;
  int64_t outDays = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  int64_t rest = secs - outDays * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(outDays, y, m, d);
  SYSTEMTIME out{};
  out.wYear = static_cast<WORD>(y);
  out.wMonth = static_cast<WORD>(m);
  out.wDay = static_cast<WORD>(d);
  out.wDayOfWeek = static_cast<WORD>(((outDays % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  out.wHour = static_cast<WORD>(rest / 3600);
  out.wMinute = static_cast<WORD>(rest / 60 % 60);
  out.wSecond = static_cast<WORD>(rest % 60);
  out.wMilliseconds = utc.wMilliseconds;
  return out;
}

// A log names the account and the machine: a new log file is the user's alone (0600) from its
// first byte, wherever it lies ("font.log" lies in the program folder, which is made private
// only once the data root is known). An existing file is left as it is.
namespace {
void CreatePrivateLogFile(const std::wstring& path) {
  const std::string file = win32::MapPath(path);
  if (win32::IsWriteProtected(file)) return;  // the open that follows fails as the layer says
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
}
}  // namespace

std::wstring LevelTag(uint32_t level) {
  switch (level) {
    case 0:
      return L"[INFO]";
    case 1:
      return L"[DEBUG]";
    case 2:
      return L"[WARN]";
    case 3:
      return L"[ERROR]";
    case 4:
      return L"[FATAL]";
    default:
      return L"[NONE]";
  }
}

void WriteLogLine(const std::wstring& fileName, const std::string& position, uint32_t level,
                  const std::wstring& text) {
  LogConfig config = GetLogConfig();
  if (!config.OpenLog || level < config.Level) return;
  std::wstring path = GetExeDir() + fileName;

  std::lock_guard<std::mutex> guard(WriteLock());
  CreatePrivateLogFile(path);
  // The bytes of a Windows "a+,ccs=UTF-8" stream: text mode (LF written as CR LF), UTF-8, and a
  // byte-order mark at the start of a new file. The UTF-8 is made here and written as bytes,
  // which keeps the result independent of the C library's wide-stream support.
  FILE* file = _wfsopen(path.c_str(), L"a+", _SH_DENYNO);
  if (!file) return;
  SYSTEMTIME t = GetUtc8Time();
  wchar_t prefix[256];
  std::swprintf(prefix, 256, L"[%02d-%02d %02d:%02d:%02d] [%06d:%06d] ", t.wMonth, t.wDay,
                t.wHour, t.wMinute, t.wSecond, static_cast<int>(GetCurrentProcessId()),
                static_cast<int>(GetCurrentThreadId()));
  std::wstring line = prefix;
  line += LevelTag(level);
  line += GbkToWide(position);
  line += text;
  std::string bytes = WideToUtf8(line);
  if (std::fseek(file, 0, SEEK_END) == 0 && std::ftell(file) == 0) bytes.insert(0, "\xEF\xBB\xBF");
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  bool full = false;
  if (config.TruncateSize != 0) {
    std::fflush(file);
    if (std::fseek(file, 0, SEEK_END) == 0) {
      long pos = std::ftell(file);
      full = pos >= 0 && static_cast<int64_t>(static_cast<int32_t>(pos)) >=
                             static_cast<int64_t>(config.TruncateSize);
    }
  }
  std::fclose(file);
  if (full) MoveFullFileAside(path, t);
}

LogStream::LogStream(std::wstring fileName, uint32_t level, std::string position)
    : m_fileName(std::move(fileName)), m_position(std::move(position)), m_level(level) {}

LogStream::~LogStream() {
  if (m_fileName.empty()) return;
  WriteLogLine(m_fileName, m_position, m_level, m_text.str());
}

LogStream& LogStream::operator<<(const char* text) {
  if (text) m_text << NarrowToWide(text);
  return *this;
}

LogStream& LogStream::operator<<(const std::string& text) {
  m_text << NarrowToWide(text);
  return *this;
}

LogStream& LogStream::operator<<(char c) {
  m_text << static_cast<wchar_t>(static_cast<unsigned char>(c));
  return *this;
}

LogStream& LogStream::operator<<(std::wostream& (*manip)(std::wostream&)) {
  manip(m_text);
  return *this;
}

std::string LogPosition(const char* sourceFile, int line) {
  const char* base = sourceFile ? sourceFile : "";
  for (const char* p = base; *p; ++p) {
    if (*p == '\\' || *p == '/') base = p + 1;
  }
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, "[%s:%d]", base, line);
  return buffer;
}

LogStatement::LogStatement(std::wstring fileName, uint32_t level, const char* sourceFile, int line)
    : LogStream(std::move(fileName), level, LogPosition(sourceFile, line)) {
  *this << L'\t';
}

LogStatement::~LogStatement() { *this << std::endl; }
