#include "ustd/logger.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace {

// Appends a bounded print at `pos`; never moves past `limit` (the terminator stays inside).
size_t append(char* buf, size_t pos, size_t limit, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
size_t append(char* buf, size_t pos, size_t limit, const char* format, ...) {
  if (pos + 1 >= limit) return pos;
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buf + pos, limit - pos, format, args);
  va_end(args);
  if (n < 0) return pos;
  size_t end = pos + static_cast<size_t>(n);
  return end >= limit ? limit - 1 : end;
}

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian calendar).
long days_from_civil(long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long>(doe) - 719468;
}

void civil_from_days(long z, unsigned& y, unsigned& m, unsigned& d) {
  z += 719468;
  const long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long yy = static_cast<long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<unsigned>(yy + (m <= 2));
}

std::wstring day_name(unsigned y, unsigned m, unsigned d) {
  wchar_t name[16];
  swprintf(name, 16, L"%04u%02u%02u.log", y, m, d);
  return name;
}

// The executable's full path, read once; empty when unknown or 260 characters or longer.
const std::wstring& exe_path() {
  static const std::wstring path = [] {
    wchar_t buf[MAX_PATH] = {};
    DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return std::wstring();
    return std::wstring(buf, n);
  }();
  return path;
}

}  // namespace

Logger::Logger(std::wstring folder, std::wstring base_name)
    : m_folder(std::move(folder)), m_base_name(std::move(base_name)) {
  m_line[0] = 0;
}

Logger::~Logger() {
  if (m_file) fclose(m_file);
}

const char* Logger::level_name(int level) {
  switch (level) {
    case LOG_LEVEL_STARTUP: return "Startup";
    case LOG_LEVEL_SHUTDOWN: return "Shutdown";
    case LOG_LEVEL_INFO: return "Info";
    case LOG_LEVEL_WARNING: return "Warning";
    case LOG_LEVEL_TRACE: return "Trace";
    case LOG_LEVEL_ERROR: return "Error";
    case LOG_LEVEL_DEBUG: return "Debug";
    default: return "Unknown";
  }
}

std::wstring Logger::log_file_path(const std::wstring& name) const {
  return m_folder + m_base_name + name;
}

void Logger::write(int level, const char* file, int line, const char* function, const char* format,
                   ...) {
  va_list args;
  va_start(args, format);
  vwrite(level, file, line, function, format, args);
  va_end(args);
}

void Logger::vwrite(int level, const char* file, int line, const char* function,
                    const char* format, va_list args) {
  if ((static_cast<uint32_t>(level) & level_mask.load(std::memory_order_relaxed)) == 0) return;
  // A line that goes nowhere is not made (callers log per datagram).
  const uint32_t outputs = LOG_OUT_STDOUT | LOG_OUT_DEBUGGER | LOG_OUT_FILE;
  if ((output_bits.load(std::memory_order_relaxed) & outputs) == 0) return;
  std::lock_guard<std::mutex> guard(m_lock);
  SYSTEMTIME now;
  GetLocalTime(&now);
  const uint32_t fmt = format_bits.load(std::memory_order_relaxed);
  // The line feed and the terminator always fit: the pieces stop 2 bytes short of the end.
  const size_t limit = kLineSize - 1;
  size_t pos = 0;
  if (fmt & LOG_FMT_TIME)
    pos = append(m_line, pos, limit, "[%02u:%02u:%02u.%03u]|", now.wHour, now.wMinute, now.wSecond,
                 now.wMilliseconds);
  if (fmt & LOG_FMT_THREAD)
    pos = append(m_line, pos, limit, "[%04x]|", static_cast<unsigned>(GetCurrentThreadId()));
  if (fmt & LOG_FMT_PLACE) pos = append(m_line, pos, limit, "[%s:%d]|", file ? file : "", line);
  pos = append(m_line, pos, limit, "[%s]|", level_name(level));
  if (fmt & LOG_FMT_PLACE) pos = append(m_line, pos, limit, "[%s]|", function ? function : "");
  if (format && pos + 1 < limit) {
    int n = vsnprintf(m_line + pos, limit - pos, format, args);
    if (n > 0) pos = std::min(pos + static_cast<size_t>(n), limit - 1);
  }
  m_line[pos++] = '\n';
  m_line[pos] = 0;

  const uint32_t out = output_bits.load(std::memory_order_relaxed);
  if (out & LOG_OUT_STDOUT) {
    fputs(m_line, stdout);
    fflush(stdout);
  }
  if (out & LOG_OUT_DEBUGGER) OutputDebugStringA(m_line);
  if (out & LOG_OUT_FILE) write_file(now);
}

void Logger::close_file() {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_file) fclose(m_file);
  m_file = nullptr;
  m_file_closed = true;
}

void Logger::write_file(const SYSTEMTIME& now) {
  if (m_file_closed) return;
  std::wstring name = day_name(now.wYear, now.wMonth, now.wDay);
  if (name != m_name_in_use) {
    if (m_file) {
      fclose(m_file);
      m_file = nullptr;
    }
    if (!m_folder_made) {
      // The folder is made at the first file line; an existing folder is fine.
      CreateDirectoryW(m_folder.c_str(), nullptr);
      m_folder_made = true;
    }
    delete_old_day_files(now);
    m_file = _wfsopen(log_file_path(name).c_str(), L"a+", _SH_DENYNO);
    // Also after a failed open: no new attempt until the next day.
    m_name_in_use = name;
  }
  if (m_file) {
    fputs(m_line, m_file);
    fflush(m_file);
  }
}

void Logger::delete_old_day_files(const SYSTEMTIME& now) {
  // From days-kept + 1 days back, older and older, up to the first file that is not there.
  long day = days_from_civil(now.wYear, now.wMonth, now.wDay) -
             static_cast<long>(days_kept.load(std::memory_order_relaxed)) - 1;
  for (int guard = 0; guard < 100000; ++guard, --day) {
    unsigned y, m, d;
    civil_from_days(day, y, m, d);
    if (!DeleteFileW(log_file_path(day_name(y, m, d)).c_str())) break;
  }
}

std::wstring log_folder() {
  const std::wstring& path = exe_path();
  size_t slash = path.find_last_of(L'\\');
  std::wstring folder = slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
  return folder + L"log\\";
}

std::wstring log_base_name() {
  std::wstring path = exe_path();
  size_t slash = path.find_last_of(L'\\');
  size_t dot = path.find_last_of(L'.');
  if (dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash)) path.resize(dot);
  if (slash != std::wstring::npos) path.erase(0, slash + 1);
  return path;
}

Logger& log_instance() {
  // Never destroyed: threads that log during process exit still find a live logger; at exit
  // only the day file is closed.
  static Logger* logger = [] {
    Logger* l = new Logger(log_folder(), log_base_name());
    CreateDirectoryW(log_folder().c_str(), nullptr);
    atexit([] { log_instance().close_file(); });
    return l;
  }();
  return *logger;
}

void log_write(int level, const char* file, int line, const char* function, const char* format,
               ...) {
  Logger& logger = log_instance();
  if ((static_cast<uint32_t>(level) & logger.level_mask.load(std::memory_order_relaxed)) == 0)
    return;
  va_list args;
  va_start(args, format);
  logger.vwrite(level, file, line, function, format, args);
  va_end(args);
}
