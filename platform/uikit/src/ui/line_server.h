// A local (unix) socket whose requests run on the UI thread (internal to the kit).
//
// Protocol: one request per line, one reply line per request; fields separated by tabs, with
// "\t", "\n" and "\\" escaped as backslash sequences; UTF-8. A reply's first field is "ok" or
// "error". Each connection is served by a thread of its own that reads a request, hands it to
// the handler on the UI loop and writes the reply once the handler (or a task it posted) gives
// it. A request the UI loop no longer takes gets "error\tgone".
//
// A path that begins with "@" names a socket in the abstract namespace (no file is made), which
// anyone may bind first: callers check who answers before they send (LineRequest).
// Connections of another user's processes are closed unanswered.
//
// Thread-safety: Start and Stop on the UI thread; the handler runs there; Request anywhere.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nbase {
class MessageLoopProxy;
}

namespace ui {

typedef std::vector<std::string> LineFields;
typedef std::function<void(const LineFields& reply)> LineReply;
// Runs on the UI thread; must call `reply` exactly once (now or from a later UI task).
typedef std::function<void(const LineFields& request, LineReply reply)> LineHandler;

std::string EncodeLine(const LineFields& fields);
LineFields DecodeLine(const std::string& line);

class LineServer {
 public:
  LineServer() = default;
  ~LineServer();  // Stop
  // Listens on `path` (an old socket file there is replaced); the handler runs on `loop`.
  bool Start(const std::string& path, std::shared_ptr<nbase::MessageLoopProxy> loop, LineHandler handler);
  // Closes the socket and every connection, waits for their threads and removes the file.
  void Stop();
  bool running() const { return listen_fd_ >= 0; }
  bool LoopAccepting() const;  // the loop it hands requests to still takes tasks
  const std::string& path() const { return path_; }

 private:
  struct Shared;
  void AcceptLoop();
  void Serve(int fd);
  std::string path_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::shared_ptr<Shared> shared_;
  std::thread acceptor_;
};

// One request and its reply over a fresh connection to the process `owner` of this account: who
// listens at `path` is checked first (SO_PEERCRED), and a socket of another account or process
// gets no request. False when the listener is anyone else, nothing answers within `timeout_ms`
// (no listener, a stopped process) or the reply is not a line; no step waits longer.
bool LineRequest(const std::string& path, pid_t owner, const LineFields& request, int timeout_ms, LineFields* reply);

}  // namespace ui
