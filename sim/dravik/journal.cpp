#include "journal.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace dravik {

std::string JournalPath() {
  const char* path = std::getenv("KESTRUN_DRAVIK_JOURNAL");
  return path != nullptr ? std::string(path) : std::string();
}

bool JournalAppend(const std::string& name, const std::string& args) {
  std::string path = JournalPath();
  if (path.empty()) return false;
  std::string line = name;
  line += '|';
  for (char c : args) {
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else {
      line += c;
    }
  }
  line += '\n';
  // Opened per line: a test may point the journal elsewhere between calls, and nothing stays
  // open in a process the engine never used again. The lock keeps this process's lines in call
  // order; O_APPEND with one write keeps lines whole against other processes.
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  bool ok = true;
  while (done < line.size()) {
    ssize_t n = write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
  return ok;
}

}  // namespace dravik
