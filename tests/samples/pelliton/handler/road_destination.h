// A destination at the far end of the road (hooked program, filter, engine, acceleration server
// stand-in, destination): a loopback listener that runs one script per connection, each on a
// thread of its own, and records what each connection received and how it ended. The byte
// sequence is game.exe's (offset i: i * 7 + i / 4096). Tests only.
//
//   road::destination dest(road::destination::sinks_slowly, "127.0.0.1", 0);
//   ... route a virtual address to dest.port(), run the program ...
//   ASSERT_TRUE(kestest::Eventually("it ended", [&] { return !dest.results().empty(); }));
//   EXPECT_TRUE(dest.results().front().reset);
#pragma once
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace road {

inline char sequence_byte(size_t i) { return static_cast<char>(i * 7 + (i >> 12)); }

class destination {
 public:
  enum kind {
    echo,          // echoes until the end of stream, then ends its own side
    speaks_first,  // sends kGreeting bytes and ends its side, then reads to the end of stream
    resets,        // reads the request to its end, sends 1 MiB of answer, then resets
    streams,       // sends a long answer slowly, never ending it
    answers,       // reads the request to its end, then sends a long answer slowly
    sinks,         // reads slowly to the end (or a reset), sending nothing
    acks,          // reads the request to its end, sends one byte, then waits to be reset
    ends_then_resets,  // sends kGreeting bytes, ends its side, reads one byte, then resets
    idles,         // sends nothing and waits for the end (or a reset)
    answers_early,  // once the upload begins, sends kEarlyAnswer bytes and closes without reading
                    // the rest: its system resets the connection right behind the answer
    ends_then_resets_later,  // sends kLateAnswer bytes, ends its side, and resets kEndToResetMs after
                             // the relay took them all
    answers_then_resets,     // once the upload begins, sends kLateAnswer bytes and resets
                             // kAnswerToResetMs after the relay took them all, the rest of the
                             // upload unread
  };
  static constexpr size_t kEarlyAnswer = 555;
  static constexpr size_t kLateAnswer = 4u << 20;
  static constexpr int kEndToResetMs = 1000;
  static constexpr int kAnswerToResetMs = 300;
  static constexpr size_t kGreeting = 1u << 20;
  static constexpr size_t kSlowBlock = 64u << 10;  // what a slow script moves between pauses
  static constexpr size_t kLongAnswer = 1u << 30;  // never reached in a test's time
  struct received {
    size_t bytes = 0;
    size_t sent = 0;
    bool in_sequence = true;  // every byte as game.exe sends it
    bool clean_end = false;   // ended by an end of stream (of the last thing it read)
    bool reset = false;       // ended by a reset (a receive, a send or a wait failed so)
  };

  destination(kind k, const char* address, uint16_t port) : m_kind(k) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_fd, 256) != 0) return;
    socklen_t len = sizeof a;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    m_accepting = std::thread([this] {
      for (;;) {
        int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lock(m_lock);
        ++m_accepted;
        m_clients.push_back(c);
        m_workers.emplace_back([this, c] { serve(c); });
      }
    });
  }
  ~destination() {
    ::shutdown(m_fd, SHUT_RDWR);
    ::close(m_fd);
    if (m_accepting.joinable()) m_accepting.join();
    m_stopping = true;
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(m_lock);
      for (int c : m_clients)
        if (c >= 0) ::shutdown(c, SHUT_RDWR);
      workers.swap(m_workers);
    }
    for (auto& w : workers) w.join();  // without the lock: a script's last step takes it
    for (int c : m_clients)
      if (c >= 0) ::close(c);
  }
  uint16_t port() const { return m_port; }
  int accepted() {
    std::lock_guard lock(m_lock);
    return m_accepted;
  }
  // One record per connection that ended, in the order they ended.
  std::vector<received> results() {
    std::lock_guard lock(m_lock);
    return m_results;
  }
  // Bytes the connections received or sent so far, ended or not.
  size_t moved() const { return m_moved.load(); }

 private:
  static bool failed_by_reset(int error) { return error == ECONNRESET || error == EPIPE; }

  // Reads to the end of stream, checking the bytes against game.exe's sequence (slowly: a pause
  // after each block). With `echo_back` each block goes back.
  received read_to_end(int c, bool echo_back, bool slowly) {
    received r;
    std::vector<char> buf(slowly ? kSlowBlock : 65536);
    for (;;) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) return r;
      ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
      if (n == 0) {
        r.clean_end = true;
        return r;
      }
      if (n < 0) {
        r.reset = failed_by_reset(errno);
        return r;
      }
      for (ssize_t i = 0; i < n && r.in_sequence; ++i)
        r.in_sequence = buf[static_cast<size_t>(i)] == sequence_byte(r.bytes + static_cast<size_t>(i));
      r.bytes += static_cast<size_t>(n);
      m_moved += static_cast<size_t>(n);
      if (echo_back && ::send(c, buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n) return r;
      if (slowly) pause();
    }
  }
  // Sends `bytes` of the sequence (slowly: in blocks with a pause after each) into r.sent.
  bool send_sequence(int c, size_t bytes, bool slowly, received& r) {
    std::vector<char> out(kSlowBlock);
    while (r.sent < bytes && !m_stopping) {
      size_t n = std::min(out.size(), bytes - r.sent);
      for (size_t i = 0; i < n; ++i) out[i] = sequence_byte(r.sent + i);
      size_t done = 0;
      while (done < n) {
        ssize_t k = ::send(c, out.data() + done, n - done, MSG_NOSIGNAL);
        if (k <= 0) {
          r.reset = k < 0 && failed_by_reset(errno);
          return false;
        }
        done += static_cast<size_t>(k);
      }
      r.sent += n;
      m_moved += n;
      if (slowly) pause();
    }
    return r.sent == bytes;
  }
  // Waits for a reset while nothing is asked of the socket.
  static void await_reset(int c, received& r) {
    pollfd p{c, 0, 0};  // only errors and hang-ups
    if (::poll(&p, 1, 60000) <= 0) return;
    int error = 0;
    socklen_t len = sizeof error;
    ::getsockopt(c, SOL_SOCKET, SO_ERROR, &error, &len);
    r.reset = failed_by_reset(error);
  }
  // Waits (up to 60 s) until the peer has acknowledged every byte sent (and the end of stream): a
  // reset after it throws nothing away that the peer could not have had.
  static void await_taken(int c) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int unsent = 0;
    while (::ioctl(c, SIOCOUTQ, &unsent) == 0 && unsent > 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Waits for the upload's first bytes (counted in r.bytes); false when none come.
  static bool upload_began(int c, received& r) {
    char first[4096];
    pollfd p{c, POLLIN, 0};
    ssize_t n = ::poll(&p, 1, 60000) > 0 ? ::recv(c, first, sizeof first, 0) : -1;
    if (n <= 0) return false;
    r.bytes = static_cast<size_t>(n);
    return true;
  }
  static void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }
  static void reset_and_close(int c) {
    linger hard{1, 0};
    ::setsockopt(c, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(c);
  }

  void serve(int c) {
    received r;
    bool closed = false;         // closed here already (with a reset)
    bool closed_unread = false;  // closed here already, the upload unread
    switch (m_kind) {
      case echo:
        r = read_to_end(c, true, false);
        ::shutdown(c, SHUT_WR);
        break;
      case speaks_first:
        if (send_sequence(c, kGreeting, false, r)) {
          ::shutdown(c, SHUT_WR);
          r = read_to_end(c, false, false);
        }
        break;
      case resets: {
        r = read_to_end(c, false, false);
        send_sequence(c, 1u << 20, false, r);
        closed = true;
        break;
      }
      case streams:
        send_sequence(c, kLongAnswer, true, r);
        break;
      case answers:
        r = read_to_end(c, false, false);
        if (r.clean_end) {
          r.clean_end = false;  // the request's end: the connection goes on with the answer
          send_sequence(c, kLongAnswer, true, r);
        }
        break;
      case sinks:
        r = read_to_end(c, false, true);
        break;
      case acks:
        r = read_to_end(c, false, false);
        if (r.clean_end && ::send(c, "a", 1, MSG_NOSIGNAL) == 1) {
          r.clean_end = false;  // the request's end: the connection goes on
          await_reset(c, r);
        }
        break;
      case ends_then_resets: {
        if (!send_sequence(c, kGreeting, false, r)) break;
        ::shutdown(c, SHUT_WR);
        char ack;
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 60000) > 0 && ::recv(c, &ack, 1, 0) == 1) closed = true;
        break;
      }
      case idles:
        r = read_to_end(c, false, false);
        break;
      case ends_then_resets_later:
        if (!send_sequence(c, kLateAnswer, false, r)) break;
        ::shutdown(c, SHUT_WR);
        await_taken(c);
        std::this_thread::sleep_for(std::chrono::milliseconds(kEndToResetMs));
        closed = true;
        break;
      case answers_then_resets:
        if (!upload_began(c, r) || !send_sequence(c, kLateAnswer, false, r)) break;
        await_taken(c);
        std::this_thread::sleep_for(std::chrono::milliseconds(kAnswerToResetMs));
        closed = true;
        break;
      case answers_early:
        if (!upload_began(c, r)) break;
        send_sequence(c, kEarlyAnswer, false, r);
        closed_unread = true;
        break;
    }
    std::lock_guard lock(m_lock);
    if (closed || closed_unread) {
      std::replace(m_clients.begin(), m_clients.end(), c, -1);  // closed here, with a reset
      if (closed) reset_and_close(c);
      else ::close(c);  // unread bytes left: the system resets the connection itself
    }
    m_results.push_back(r);
  }

  kind m_kind;
  int m_fd = -1;
  uint16_t m_port = 0;
  std::thread m_accepting;
  std::atomic<bool> m_stopping{false};
  std::atomic<size_t> m_moved{0};
  std::mutex m_lock;
  int m_accepted = 0;
  std::vector<int> m_clients;
  std::vector<std::thread> m_workers;
  std::vector<received> m_results;
};

}  // namespace road
