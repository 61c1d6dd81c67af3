// kestest::StoppedWriter: another process of the same account stopped (SIGSTOP, as Ctrl-Z stops
// it) in the middle of one write of a store of the machine, so that it holds the store's lock
// until the test lets it go on. The program is tests/client/support/stopped_writer.cpp (its
// path in STOPPED_WRITER); the lock is the one the store's own call takes, wherever the platform
// keeps it. Tests only.
//
//   kestest::StoppedWriter w(root_, {"profile", file, "Setting_Info", "other", "1"});
//   ASSERT_TRUE(w.WaitStopped(60000));   // it holds the lock from here
//   ...                                  // the code under test meets the held lock
//   EXPECT_EQ(w.Finish(60000), 0);       // lets it go on; its own write landed too
//
// A writer whose store's lock another writer holds waits for it instead of stopping:
// WaitStopped is then false (and the lock is held all the same); it stops once it gets the lock,
// which Finish sees to. Every wait is bounded by the
// time-out the caller gives; the destructor lets a stopped writer go on, then ends it.
#pragma once
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"

namespace kestest {

class StoppedWriter {
 public:
  // args: {"profile", file, section, key, value}, {"registry", "HKLM"|"HKCU", subkey, name, text},
  // {"proxy", connection} or {"service", name}; file names and keys as the Windows program
  // spells them.
  StoppedWriter(const std::string& root, const std::vector<std::string>& args, const std::string& program = STOPPED_WRITER)
      : child_(Argv(program, root, args)) {}
  ~StoppedWriter() {
    if (child_.started()) {
      Continue();
      child_.Kill(SIGKILL);
      child_.Wait(60000);
    }
  }
  StoppedWriter(const StoppedWriter&) = delete;
  StoppedWriter& operator=(const StoppedWriter&) = delete;

  bool started() const { return child_.started(); }

  // True once the writer has stopped inside its write, within timeout_ms.
  bool WaitStopped(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string line;
    if (!child_.ReadLine(&line, timeout_ms) || line != "stopped") return false;
    // It said so right before it stopped itself: its state shows it a moment later.
    while (std::chrono::steady_clock::now() < deadline) {
      if (State() == 'T') return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  bool Continue() { return child_.Kill(SIGCONT); }
  // Lets it go on and waits for its end: its exit code (0: its write was made) within timeout_ms,
  // -1 when it did not end. A writer that was waiting behind another one's lock stops once it
  // gets there: it is let go on again until it ends. Only a stop of its own is ended (the leak
  // checker of a sanitizer build stops the process's threads at its exit too, by tracing them).
  int Finish(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (State() == 'T') Continue();
      const int code = child_.Wait(20);
      if (code != -1 || std::chrono::steady_clock::now() >= deadline) return code;
    }
  }

 private:
  static std::vector<std::string> Argv(const std::string& program, const std::string& root,
                                       const std::vector<std::string>& args) {
    std::vector<std::string> argv{program, root};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  // The state letter of /proc/<pid>/stat ('T': stopped by a signal). The pidfd the child keeps
  // holds the process unreaped, so the number names no other process.
  char State() {
    std::ifstream in("/proc/" + std::to_string(child_.pid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() ? text[paren + 2] : '?';
  }

  Child child_;
};

}  // namespace kestest
