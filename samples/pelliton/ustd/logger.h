// The redirect library's logger: every part of the library writes through `log_write` into one
// process-wide `Logger`, which builds one line per call and writes it to standard output, the
// daily file "log\<exe base name>YYYYMMDD.log" beside the executable, and the debugger output,
// as its output bits say.
//
//   LOG_WRITE(LOG_LEVEL_WARNING, "connect %s:%u failed", ip.c_str(), port);
//
// Outside text (peer data, names from the configuration) is never passed as the format: use
// "%s" and pass the text as an argument.
//
// Thread-safety: any thread may call `log_write` at any time, also during process exit: the
// logger is created on first use (safe against concurrent first calls) and never destroyed.
// The level test runs before the lock; one mutex serialises building and writing whole lines,
// so lines of different threads never interleave. The masks are atomics that the start-up code
// sets before traffic starts.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include <windows.h>

// Level bits; a line is written when (level & level_mask) != 0.
enum : int {
  LOG_LEVEL_STARTUP = 1,
  LOG_LEVEL_SHUTDOWN = 2,
  LOG_LEVEL_INFO = 4,
  LOG_LEVEL_WARNING = 8,
  LOG_LEVEL_TRACE = 16,
  LOG_LEVEL_ERROR = 32,
  LOG_LEVEL_DEBUG = 64,
};

// Output bits.
enum : uint32_t {
  LOG_OUT_STDOUT = 1,
  LOG_OUT_FILE = 2,
  LOG_OUT_DEBUGGER = 16,
};

// Format bits.
enum : uint32_t {
  LOG_FMT_TIME = 1,
  LOG_FMT_THREAD = 2,
  LOG_FMT_PLACE = 4,
};

class Logger {
 public:
  static constexpr size_t kLineSize = 2048;

  // folder: where day files go (ends with a backslash); base_name: the executable's base name.
  // log_instance() passes the values computed from the process executable.
  Logger(std::wstring folder, std::wstring base_name);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  ~Logger();

  // Builds and writes one line (see the header comment). Any thread.
  void write(int level, const char* file, int line, const char* function, const char* format, ...)
      __attribute__((format(printf, 6, 7)));
  void vwrite(int level, const char* file, int line, const char* function, const char* format,
              va_list args);

  // The name written for a level bit ("Warning"); "Unknown" for any other value.
  static const char* level_name(int level);

  // Closes the day file; later lines skip the file sink. log_instance() registers this for
  // process exit, so threads that still log then find a live object.
  void close_file();

  // Full path of a day file: folder + base name + name.
  std::wstring log_file_path(const std::wstring& name) const;

  std::atomic<uint32_t> output_bits{15};
  std::atomic<uint32_t> format_bits{3};
  std::atomic<uint32_t> level_mask{47};
  std::atomic<uint32_t> days_kept{30};

 private:
  void write_file(const SYSTEMTIME& now);
  void delete_old_day_files(const SYSTEMTIME& now);

  std::mutex m_lock;
  std::wstring m_folder;
  std::wstring m_base_name;
  char m_line[kLineSize];
  FILE* m_file = nullptr;
  std::wstring m_name_in_use;  // "YYYYMMDD.log" of the open (or failed) day file
  bool m_folder_made = false;
  bool m_file_closed = false;  // after close_file
};

// The process-wide logger, created on first use and kept until process exit.
Logger& log_instance();

// The executable's folder followed by "log\" ("log\" when the path is unknown).
std::wstring log_folder();
// The executable's file name without its extension.
std::wstring log_base_name();

// The library's one log entry: Logger::write of log_instance() with the same values.
void log_write(int level, const char* file, int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

#define LOG_WRITE(level, ...) ::log_write((level), __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)
