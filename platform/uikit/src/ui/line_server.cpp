#include "line_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "nbase/message_loop.h"

namespace ui {

std::string EncodeLine(const LineFields& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += '\t';
    for (char c : fields[i]) {
      if (c == '\t') out += "\\t";
      else if (c == '\n') out += "\\n";
      else if (c == '\\') out += "\\\\";
      else out += c;
    }
  }
  out += '\n';
  return out;
}

LineFields DecodeLine(const std::string& line) {
  LineFields fields(1);
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\t') {
      fields.emplace_back();
    } else if (c == '\\' && i + 1 < line.size()) {
      char n = line[++i];
      fields.back() += n == 't' ? '\t' : n == 'n' ? '\n' : n;
    } else if (c != '\n' && c != '\r') {
      fields.back() += c;
    }
  }
  return fields;
}

namespace {

// A path beginning with "@" names a socket of the abstract namespace (no file, no length limit
// of the folder it would lie in). Returns the address length, 0 when the name does not fit.
socklen_t FillAddress(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr->sun_path)) return 0;
  std::memcpy(addr->sun_path, path.data(), path.size());
  if (path[0] == '@') {
    addr->sun_path[0] = 0;
    return (socklen_t)(offsetof(sockaddr_un, sun_path) + path.size());
  }
  return (socklen_t)sizeof(*addr);
}

bool IsAbstract(const std::string& path) { return !path.empty() && path[0] == '@'; }

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += (size_t)n;
  }
  return true;
}

// WriteAll on a non-blocking socket: waits for room at most until left_ms() runs out.
template <typename Left>
bool SendAll(int fd, const std::string& data, Left left_ms) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += (size_t)n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno != EAGAIN) return false;
    int left = left_ms();
    if (left <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, left) < 0 && errno != EINTR) return false;
  }
  return true;
}

struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  LineFields reply;
};

}  // namespace

struct LineServer::Shared {
  std::mutex mu;
  std::atomic<bool> stop{false};
  std::shared_ptr<nbase::MessageLoopProxy> loop;
  LineHandler handler;
  int wake_fd = -1;
};

LineServer::~LineServer() { Stop(); }

bool LineServer::LoopAccepting() const { return shared_ && shared_->loop && shared_->loop->IsAccepting(); }

bool LineServer::Start(const std::string& path, std::shared_ptr<nbase::MessageLoopProxy> loop, LineHandler handler) {
  if (listen_fd_ >= 0 || !loop) return false;
  sockaddr_un addr;
  socklen_t len = FillAddress(path, &addr);
  if (!len) return false;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (!IsAbstract(path)) unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return false;
  }
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    close(fd);
    if (!IsAbstract(path)) unlink(path.c_str());
    return false;
  }
  path_ = path;
  listen_fd_ = fd;
  wake_fd_ = wake;
  shared_ = std::make_shared<Shared>();
  shared_->loop = std::move(loop);
  shared_->handler = std::move(handler);
  shared_->wake_fd = wake;
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void LineServer::Stop() {
  if (listen_fd_ < 0) return;
  shared_->stop = true;
  uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof(one));
  if (acceptor_.joinable()) acceptor_.join();
  close(listen_fd_);
  close(wake_fd_);
  if (!IsAbstract(path_)) unlink(path_.c_str());
  listen_fd_ = wake_fd_ = -1;
  shared_.reset();
}

void LineServer::AcceptLoop() {
  // Connection threads are joined once they are done (each holds a stack until joined).
  struct Connection {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Connection> connections;
  while (!shared_->stop) {
    for (auto it = connections.begin(); it != connections.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || shared_->stop || (fds[1].revents & POLLIN)) break;
    if (!(fds[0].revents & POLLIN)) continue;
    int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    auto done = std::make_shared<std::atomic<bool>>(false);
    connections.push_back(Connection{std::thread([this, c, done] {
                                       Serve(c);
                                       done->store(true);
                                     }),
                                     done});
  }
  for (auto& c : connections) c.thread.join();
}

void LineServer::Serve(int fd) {
  std::shared_ptr<Shared> shared = shared_;
  // Only processes of this user drive this process's windows.
  ucred peer{};
  socklen_t peer_len = sizeof(peer);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_len) != 0 || peer.uid != getuid()) {
    close(fd);
    return;
  }
  std::string buffer;
  char chunk[4096];
  while (!shared->stop) {
    size_t nl = buffer.find('\n');
    if (nl == std::string::npos) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {shared->wake_fd, POLLIN, 0}};
      int n = poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (fds[1].revents & POLLIN)) break;
      ssize_t got = recv(fd, chunk, sizeof(chunk), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      buffer.append(chunk, (size_t)got);
      continue;
    }
    LineFields request = DecodeLine(buffer.substr(0, nl));
    buffer.erase(0, nl + 1);
    auto pending = std::make_shared<Pending>();
    LineReply reply = [pending](const LineFields& r) {
      std::lock_guard<std::mutex> lock(pending->mu);
      if (pending->done) return;
      pending->reply = r;
      pending->done = true;
      pending->cv.notify_all();
    };
    LineHandler handler = shared->handler;
    bool posted = shared->loop->PostTask([handler, request, reply] { handler(request, reply); });
    if (!posted) reply({"error", "gone"});
    std::unique_lock<std::mutex> lock(pending->mu);
    while (!pending->done && !shared->stop) pending->cv.wait_for(lock, std::chrono::milliseconds(50));
    if (!pending->done) break;
    LineFields answer = pending->reply;
    lock.unlock();
    if (!WriteAll(fd, EncodeLine(answer))) break;
  }
  close(fd);
}

bool LineRequest(const std::string& path, pid_t owner, const LineFields& request, int timeout_ms, LineFields* reply) {
  sockaddr_un addr;
  socklen_t len = FillAddress(path, &addr);
  if (!len) return false;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  auto left_ms = [&deadline] {
    return (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
        .count();
  };
  // A listener whose queue is full (a stopped process) refuses at once: try again until the
  // deadline rather than wait in connect.
  bool connected = false;
  for (int pause_ms = 1;;) {
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
      connected = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN || left_ms() <= 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(pause_ms, std::max(left_ms(), 1))));
    pause_ms = std::min(pause_ms * 2, 20);
  }
  // Who listens there: the process the caller means, of this account (the kernel's word on the
  // listener, taken when it began to listen). Anyone else bound at the name first hears nothing.
  ucred peer{};
  socklen_t peer_len = sizeof(peer);
  const bool ours = connected && getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_len) == 0 &&
                    peer.uid == geteuid() && peer.pid == owner;
  bool ok = false;
  if (ours && SendAll(fd, EncodeLine(request), left_ms)) {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      size_t nl = buffer.find('\n');
      if (nl != std::string::npos) {
        if (reply) *reply = DecodeLine(buffer.substr(0, nl));
        ok = true;
        break;
      }
      int left = left_ms();
      if (left <= 0) break;
      pollfd p{fd, POLLIN, 0};
      int n = poll(&p, 1, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      ssize_t got = recv(fd, chunk, sizeof(chunk), 0);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) break;
      buffer.append(chunk, (size_t)got);
    }
  }
  close(fd);
  return ok;
}

}  // namespace ui
