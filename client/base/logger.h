// The client's logger: one log statement (LogStream) collects a line and, when the statement
// ends, appends it to a named log file below the executable's folder.
//
// Use the KLOG macros; each statement is one line:
//
//   KLOG_WARN(L"log\\umain.log") << L"window " << id << L" not found";
//   KLOG(L"main.log", 2) << L"Read src_channel src_channel:" << channel;
//
// which writes (UTF-8, CR LF, a byte-order mark at the start of a new file)
//   [12-12 17:07:21] [004321:005678] [WARN][mainwnd.cpp:88]\twindow 7 not found
// The time is UTC+8 whatever the machine's zone; then process and thread id, the level tag, the
// source position, a tab, the message. Wide and narrow text, numbers and anything a
// std::wostream takes can be streamed; narrow text is read as UTF-8 when it is valid UTF-8 and
// as GBK (code page 936) otherwise.
//
// Settings come from "proto.ini" beside the executable (section "log": OpenLog, ThreadSafe,
// Level, TruncateSize), read once by InitLogConfig; without that file logging is on at level 1
// with a 1 MiB limit. A line is written only when its level is at least Level (so level 0 lines
// are dropped by default). A file that reaches TruncateSize is moved aside to
// "<name>[YYYY_MM_DD] .log"; when that name is taken the next free "<name>[YYYY_MM_DD_n] .log"
// is used, so the limit always holds. The stamp goes into the file name only.
//
// Thread-safety: any thread may end a statement; lines are written synchronously on that
// thread. Lines of different threads never interleave (one process-wide lock around the write
// and the move). Statements meant for the log thread are posted there as closures by callers.
#pragma once

#include <windows.h>

#include <cstdint>
#include <sstream>
#include <string>

enum LogLevel : uint32_t {
  LOG_LEVEL_INFO = 0,
  LOG_LEVEL_DEBUG = 1,
  LOG_LEVEL_WARN = 2,
  LOG_LEVEL_ERROR = 3,
  LOG_LEVEL_FATAL = 4,
};

// The process-wide logger settings.
struct LogConfig {
  bool OpenLog = true;
  bool ThreadSafe = false;  // read and kept; nothing depends on it
  uint32_t Level = 1;
  uint32_t TruncateSize = 1048576;
};

// Sets the defaults, then reads "proto.ini" beside the executable when it exists. Called once
// by the entry function before the first statement; tests may call it again.
void InitLogConfig();
LogConfig GetLogConfig();
void SetLogConfig(const LogConfig& config);  // tests and tools

// The executable's folder with its trailing backslash (empty when it cannot be had).
std::wstring GetExeDir();
// The current system time converted to UTC+8 (fixed bias of -480 minutes, no daylight rule).
SYSTEMTIME GetUtc8Time();
// "[INFO]", "[DEBUG]", "[WARN]", "[ERROR]", "[FATAL]", "[NONE]" (5 and above).
std::wstring LevelTag(uint32_t level);
// Formats and appends one line (prefix, tag, position, text; no line end added) to
// GetExeDir() + fileName, then moves a full file aside. Never fails towards the caller.
void WriteLogLine(const std::wstring& fileName, const std::string& position, uint32_t level,
                  const std::wstring& text);

// One log statement; lives on the caller's stack for one statement. The destructor writes the
// line unless the file name is empty.
class LogStream {
 public:
  LogStream(std::wstring fileName, uint32_t level, std::string position);
  ~LogStream();
  LogStream(const LogStream&) = delete;
  LogStream& operator=(const LogStream&) = delete;

  template <typename T>
  LogStream& operator<<(const T& value) {
    m_text << value;
    return *this;
  }
  LogStream& operator<<(const char* text);
  LogStream& operator<<(const std::string& text);
  LogStream& operator<<(char c);
  LogStream& operator<<(std::wostream& (*manip)(std::wostream&));

 private:
  std::wostringstream m_text;
  std::wstring m_fileName;
  std::string m_position;
  uint32_t m_level;
};

// "[<file base name>:<line>]" of a source position (at most 127 characters).
std::string LogPosition(const char* sourceFile, int line);

// The statement form every call site uses: a leading tab, and an end-of-line at the end.
class LogStatement : public LogStream {
 public:
  LogStatement(std::wstring fileName, uint32_t level, const char* sourceFile, int line);
  ~LogStatement();
};

#define KLOG(file, level) ::LogStatement((file), (level), __FILE__, __LINE__)
#define KLOG_INFO(file) KLOG(file, ::LOG_LEVEL_INFO)
#define KLOG_DEBUG(file) KLOG(file, ::LOG_LEVEL_DEBUG)
#define KLOG_WARN(file) KLOG(file, ::LOG_LEVEL_WARN)
#define KLOG_ERROR(file) KLOG(file, ::LOG_LEVEL_ERROR)
#define KLOG_FATAL(file) KLOG(file, ::LOG_LEVEL_FATAL)
