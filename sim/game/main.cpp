// game.exe, the game stand-in: a plain Linux program that makes the traffic a game makes, for
// running with nfhook.so preloaded (or without). Each check prints one result line.
//
//   game.exe --serve
//       TCP echo, UDP echo and an HTTP sink on loopback ports of their own; prints
//       "serve tcp=<port> udp=<port> http=<port>" and serves until its standard input closes.
//       The HTTP sink answers every request with 200 and the page "game page <path>\n".
//   game.exe [--tcp HOST:PORT] [--bytes N] [--rtt N] [--udp HOST:PORT] [--datagrams N]
//            [--dns NAME] [--ping HOST] [--ip-options] [--timeout MS]
//       tcp:  "tcp bytes=<sent> echoed=<received> exact=<0|1>" (N bytes, default 1 MiB)
//       rtt:  "rtt count=<n> p50_us=<median> max_us=<max>" (64-byte round trips on the link)
//       udp:  "udp sent=<n> received=<n> exact=<0|1> from=<address:port>"
//       dns:  "dns <name> <address>" or "dns <name> failed"
//       ping: "ping <host> ms=<elapsed>" or "ping <host> timeout" (--ip-options: the request
//             carries a record-route IP option)
//   half-close: --half-close with --tcp (or --streams): each connection sends its bytes, ends its
//       sending side (shutdown SHUT_WR) and reads the answer to its end; the tcp line gets
//       " end=<eof|reset|timeout|other>", and exact=1 only for every byte back then a clean end.
//       --read-first with --tcp: the other way round: reads to the end of stream what the peer
//       sends first (checked against the same byte sequence), then sends --bytes and ends its
//       sending side: "tcp read=<n> pattern=<0|1> end=<...> sent=<n>". With --await-reset it
//       does not end its side after sending, and waits up to --timeout for the connection to be
//       reset: the line gets " then=<reset|none|other>" (exit status 0 only for reset).
//       --reset-after-answer with --tcp: sends --bytes, ends its sending side, and once the first
//       bytes of the answer came closes with a reset (SO_LINGER 0): "tcp bytes=<n> answered=<n>
//       reset".
//   early answer: --early-answer N with --tcp: N connections one after another, each sending
//       --bytes from a thread of its own while reading the answer to its end (a server that
//       answers before it has read the upload, then closes); whole: the answer has --answer A
//       (555) bytes of the byte sequence, then an end of stream or a reset. "early count=<n>
//       whole=<w> eof=<e> reset=<r> other=<o> short=<got,...>" (short: what the connections that
//       were not whole read); exit status 0 only for every connection whole.
//   late read: --late-read N with --tcp: N connections at once, each sending --bytes (0: none)
//       from a thread of its own, and reading nothing until --read-after MS (1000) have passed;
//       then it reads the answer to its end; after a clean end it sends a byte every 10 ms until
//       a send fails (up to --timeout). The end is a reset also when the upload's send met it
//       and the read then found an end of stream. whole: the answer has --answer A bytes of the byte
//       sequence, then an end of stream or a reset; refused: a send after the clean end failed.
//       "late count=<n> whole=<w> eof=<e> reset=<r> other=<o> refused=<f> short=<got,...>"; exit
//       status 0 only for every connection whole and every clean end's later send refused.
//   send then reset: --send-then-reset N with --tcp: N connections one after another, each
//       sends --bytes and closes at once with a reset (SO_LINGER 0): "send-reset count=<n>
//       sent=<s>" (s: the connections that sent every byte before their reset). With
//       --reset-when-told the N connections are all made and sent on first, and reset together
//       once SIGUSR1 comes (within --timeout; later, or never, they are reset then).
//   timing (the benchmark's): --connects N with --tcp: N connection set-ups,
//       "connect count=<n> p50_us=<median> p99_us=<p99>"; --udp-rtt N with --udp: N 64-byte round
//       trips, "udprtt count=<n> p50_us=<median> p99_us=<p99>" (in place of those checks).
//       --streams N with --tcp: N threads at once, each connects (blocking), sends --bytes and
//       reads the echo of them, "streams count=<n> exact=<n> failed=<n> seconds=<s>" and, for
//       the failed ones, "streams eof=<n> reset=<n> timeout=<n> connect=<n> other=<n>" (eof: the
//       stream ended cleanly before the whole echo came; timeout: no progress for --timeout).
//       --churn S with --tcp: --threads N (4) threads for S seconds, each connecting (blocking),
//       echoing --echo B bytes (0, the default: none) and closing, over and over; "churn count=<n>
//       failed=<n> seconds=<s> p50_us=<median> p99_us=<p99>" (the time of one connect, echo and
//       close). --churn S with --udp: --threads N threads for S seconds, each making a UDP socket,
//       sending five datagrams of its own on it one after the other, each waiting up to --timeout
//       for its echo, and closing it, over and over; "udpchurn sockets=<n> exchanges=<n>
//       timed_out=<n> wrong=<n> p99_us=<p99>" (wrong: an echo that was not the datagram's).
//       a failure: "<check> error=<text>". HOST may be a name (looked up with getaddrinfo).
//       Exit status 0 when every check passed.
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
int g_timeout_ms = 10000;

bool lookup(const std::string& host, in_addr& out) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
  out = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
  freeaddrinfo(res);
  return true;
}

bool endpoint(const std::string& text, sockaddr_in& out) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  out = sockaddr_in{};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<uint16_t>(atoi(text.c_str() + colon + 1)));
  return lookup(text.substr(0, colon), out.sin_addr);
}

std::string text_of(const sockaddr_in& a) {
  char t[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a.sin_addr, t, sizeof t);
  return std::string(t) + ":" + std::to_string(ntohs(a.sin_port));
}

bool wait_in(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, g_timeout_ms) > 0;
}

bool read_exact(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    if (!wait_in(fd)) return false;
    ssize_t r = recv(fd, buf + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// How a read to the end of stream ended.
const char* end_text(ssize_t last, int error) {
  if (last == 0) return "eof";
  if (last < 0 && (error == ECONNRESET || error == EPIPE)) return "reset";
  if (last < 0 && error == ETIMEDOUT) return "timeout";
  return "other";
}

// Reads until the end of stream into `back` (bytes past its size are counted, not kept); the
// last recv result and its errno (ETIMEDOUT: nothing came for the time-out).
ssize_t read_to_end(int fd, std::vector<char>& back, size_t& got, int& error) {
  char spill[65536];
  for (;;) {
    if (!wait_in(fd)) {
      error = ETIMEDOUT;
      return -1;
    }
    char* into = got < back.size() ? back.data() + got : spill;
    size_t room = got < back.size() ? back.size() - got : sizeof spill;
    ssize_t n = recv(fd, into, room, 0);
    if (n <= 0) {
      error = errno;
      return n;
    }
    got += static_cast<size_t>(n);
  }
}

inline char sequence_byte(size_t i) { return static_cast<char>(i * 7 + (i >> 12)); }

// A TCP connection to `target` (blocking connect); -1, with a "tcp error=..." line, when none.
int tcp_connected(const std::string& target) {
  sockaddr_in to;
  if (!endpoint(target, to)) {
    printf("tcp error=lookup\n");
    return -1;
  }
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    printf("tcp error=%s\n", strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

bool tcp_check(const std::string& target, size_t bytes, int rtts, bool half_close) {
  int fd = tcp_connected(target);
  if (fd < 0) return false;
  std::vector<char> out(bytes);
  for (size_t i = 0; i < bytes; ++i) out[i] = sequence_byte(i);
  int send_error = 0;  // the writer's, when a send failed
  std::thread writer([&] {
    size_t sent = 0;
    while (sent < out.size()) {
      ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        send_error = n < 0 ? errno : 0;
        break;
      }
      sent += static_cast<size_t>(n);
    }
    if (half_close && sent == out.size()) shutdown(fd, SHUT_WR);  // the request is whole
  });
  std::vector<char> back(bytes);
  size_t got = 0;
  if (half_close) {
    int error = 0;
    ssize_t last = read_to_end(fd, back, got, error);
    writer.join();
    // A reset that the writer's send met first leaves the reader only the end of stream: the
    // stream still ended with a reset.
    if (last == 0 && (send_error == ECONNRESET || send_error == EPIPE)) {
      last = -1;
      error = send_error;
    }
    bool exact = last == 0 && got == bytes && back == out;
    printf("tcp bytes=%zu echoed=%zu exact=%d end=%s\n", bytes, got, exact ? 1 : 0, end_text(last, error));
    close(fd);
    return exact;
  }
  while (got < bytes && wait_in(fd)) {
    ssize_t n = recv(fd, back.data() + got, bytes - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  writer.join();
  bool exact = got == bytes && back == out;
  printf("tcp bytes=%zu echoed=%zu exact=%d\n", bytes, got, exact ? 1 : 0);
  bool ok = exact;
  if (rtts > 0) {
    std::vector<long> us;
    char ping[64], pong[64];
    for (int i = 0; i < rtts; ++i) {
      memset(ping, 'a' + i % 26, sizeof ping);
      auto t0 = Clock::now();
      if (send(fd, ping, sizeof ping, MSG_NOSIGNAL) != sizeof ping || !read_exact(fd, pong, sizeof pong) ||
          memcmp(ping, pong, sizeof ping) != 0)
        break;
      us.push_back(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
    }
    std::sort(us.begin(), us.end());
    printf("rtt count=%zu p50_us=%ld max_us=%ld\n", us.size(), us.empty() ? 0 : us[us.size() / 2],
           us.empty() ? 0 : us.back());
    ok = ok && static_cast<int>(us.size()) == rtts;
  }
  close(fd);
  return ok;
}

// Sends `bytes` to `fd` (blocking); how many went.
size_t send_sequence(int fd, size_t bytes) {
  std::vector<char> out(bytes);
  for (size_t i = 0; i < bytes; ++i) out[i] = sequence_byte(i);
  size_t sent = 0;
  while (sent < out.size()) {
    ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  return sent;
}

// Waits up to the time-out for `fd` to be reset (a reset, or an error, reported while nothing is
// asked of the socket): "reset", "other" (another error) or "none".
const char* await_reset(int fd) {
  pollfd p{fd, 0, 0};  // only errors and hang-ups
  if (poll(&p, 1, g_timeout_ms) <= 0) return "none";
  int error = 0;
  socklen_t len = sizeof error;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
  return error == ECONNRESET || error == EPIPE ? "reset" : "other";
}

bool g_await_reset = false;  // --await-reset

// The peer speaks first and ends its side; then this side sends `bytes` and ends its own (with
// --await-reset: keeps it open and waits to be reset).
bool read_first_check(const std::string& target, size_t bytes) {
  int fd = tcp_connected(target);
  if (fd < 0) return false;
  std::vector<char> back(64u << 20);
  size_t got = 0;
  int error = 0;
  ssize_t last = read_to_end(fd, back, got, error);
  bool pattern = got <= back.size();
  for (size_t i = 0; pattern && i < got; ++i) pattern = back[i] == sequence_byte(i);
  size_t sent = 0;
  if (last == 0) {
    sent = send_sequence(fd, bytes);
    if (!g_await_reset) shutdown(fd, SHUT_WR);
  }
  if (g_await_reset) {
    const char* then = last == 0 ? await_reset(fd) : "none";
    printf("tcp read=%zu pattern=%d end=%s sent=%zu then=%s\n", got, pattern ? 1 : 0, end_text(last, error), sent,
           then);
    close(fd);
    return last == 0 && pattern && strcmp(then, "reset") == 0;
  }
  printf("tcp read=%zu pattern=%d end=%s sent=%zu\n", got, pattern ? 1 : 0, end_text(last, error), sent);
  close(fd);
  return last == 0 && pattern && sent == bytes;
}

// Sends `bytes`, ends its sending side, and resets the connection once the answer begins.
bool reset_after_answer_check(const std::string& target, size_t bytes) {
  int fd = tcp_connected(target);
  if (fd < 0) return false;
  size_t sent = send_sequence(fd, bytes);
  shutdown(fd, SHUT_WR);
  char first[4096];
  ssize_t answered = wait_in(fd) ? recv(fd, first, sizeof first, 0) : -1;
  linger hard{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close(fd);
  printf("tcp bytes=%zu answered=%zd reset\n", sent, answered);
  return sent == bytes && answered > 0;
}

// One connection of the early-answer check: `bytes` go out on a thread of their own while the
// answer is read to its end. The answer's length, whether it was the byte sequence, how it ended.
struct early_result {
  size_t got = 0;
  bool pattern = true;
  const char* end = "other";
};
early_result early_answer_once(const std::string& target, size_t bytes, size_t answer) {
  early_result r;
  int fd = tcp_connected(target);
  if (fd < 0) return r;
  std::thread writer([fd, bytes] { send_sequence(fd, bytes); });
  std::vector<char> back(answer + 1);
  int error = 0;
  ssize_t last = read_to_end(fd, back, r.got, error);
  r.end = end_text(last, error);
  for (size_t i = 0; r.pattern && i < std::min(r.got, back.size()); ++i) r.pattern = back[i] == sequence_byte(i);
  // The writer's send fails once the reset has come; an answer that never ended leaves it
  // blocked, so the socket is shut to let it go.
  shutdown(fd, SHUT_RDWR);
  writer.join();
  close(fd);
  return r;
}

bool early_answer_check(const std::string& target, int count, size_t bytes, size_t answer) {
  int whole = 0, eof = 0, reset = 0, other = 0;
  std::string short_ones;
  for (int i = 0; i < count; ++i) {
    early_result r = early_answer_once(target, bytes, answer);
    bool ended = strcmp(r.end, "eof") == 0 || strcmp(r.end, "reset") == 0;
    eof += strcmp(r.end, "eof") == 0;
    reset += strcmp(r.end, "reset") == 0;
    other += !ended;
    if (ended && r.pattern && r.got == answer) {
      ++whole;
    } else {
      if (!short_ones.empty()) short_ones += ",";
      short_ones += std::to_string(r.got);
    }
  }
  printf("early count=%d whole=%d eof=%d reset=%d other=%d short=%s\n", count, whole, eof, reset, other,
         short_ones.empty() ? "-" : short_ones.c_str());
  return whole == count;
}

// One connection of the late-read check (see the opening note).
struct late_result {
  size_t got = 0;
  bool pattern = true;
  const char* end = "other";
  bool refused = false;  // after a clean end, a send failed
};
late_result late_read_once(const std::string& target, size_t bytes, size_t answer, int read_after_ms) {
  late_result r;
  int fd = tcp_connected(target);
  if (fd < 0) return r;
  // The system reports a connection's reset once, to whichever call comes first: a send of the
  // writer's that meets it leaves the reader a plain end of stream.
  std::atomic<int> writer_error{0};
  std::thread writer([fd, bytes, &writer_error] {
    if (bytes > 0 && send_sequence(fd, bytes) < bytes) writer_error = errno;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(read_after_ms));
  std::vector<char> back(answer + 1);
  int error = 0;
  ssize_t last = read_to_end(fd, back, r.got, error);
  r.end = end_text(last, error);
  for (size_t i = 0; r.pattern && i < std::min(r.got, back.size()); ++i) r.pattern = back[i] == sequence_byte(i);
  if (last == 0) {
    // The answer ended cleanly; the connection was reset behind it: a later send fails.
    auto until = Clock::now() + std::chrono::milliseconds(g_timeout_ms);
    while (!r.refused && Clock::now() < until) {
      r.refused = send(fd, "x", 1, MSG_NOSIGNAL) < 0;
      if (!r.refused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // A writer still blocked (an answer that never ended) is let go.
  shutdown(fd, SHUT_RDWR);
  writer.join();
  close(fd);
  if (last == 0 && writer_error.load() == ECONNRESET) r.end = "reset";  // the writer met it
  return r;
}

bool late_read_check(const std::string& target, int count, size_t bytes, size_t answer, int read_after_ms) {
  std::vector<late_result> results(static_cast<size_t>(count));
  std::vector<std::thread> running;
  for (int i = 0; i < count; ++i)
    running.emplace_back([&, i] { results[static_cast<size_t>(i)] = late_read_once(target, bytes, answer, read_after_ms); });
  for (auto& t : running) t.join();
  int whole = 0, eof = 0, reset = 0, other = 0, refused = 0;
  bool ok = true;
  std::string short_ones;
  for (const late_result& r : results) {
    bool clean = strcmp(r.end, "eof") == 0;
    bool ended = clean || strcmp(r.end, "reset") == 0;
    eof += clean;
    reset += strcmp(r.end, "reset") == 0;
    other += !ended;
    refused += r.refused;
    if (clean && !r.refused) ok = false;
    if (ended && r.pattern && r.got == answer) {
      ++whole;
    } else {
      ok = false;
      if (!short_ones.empty()) short_ones += ",";
      short_ones += std::to_string(r.got);
    }
  }
  printf("late count=%d whole=%d eof=%d reset=%d other=%d refused=%d short=%s\n", count, whole, eof, reset, other,
         refused, short_ones.empty() ? "-" : short_ones.c_str());
  return ok;
}

bool send_then_reset_check(const std::string& target, int count, size_t bytes, bool when_told) {
  int sent_all = 0, made = 0;
  auto reset = [](int fd) {
    linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(fd);
  };
  // Blocked before the first connect: a signal that comes early waits for sigtimedwait.
  sigset_t told;
  sigemptyset(&told);
  sigaddset(&told, SIGUSR1);
  if (when_told) sigprocmask(SIG_BLOCK, &told, nullptr);
  std::vector<int> held;
  for (int i = 0; i < count; ++i) {
    int fd = tcp_connected(target);
    if (fd < 0) continue;
    ++made;
    sent_all += send_sequence(fd, bytes) == bytes;
    if (when_told)
      held.push_back(fd);
    else
      reset(fd);
  }
  if (when_told) {
    timespec wait{g_timeout_ms / 1000, (g_timeout_ms % 1000) * 1000000L};
    if (sigtimedwait(&told, nullptr, &wait) != SIGUSR1) printf("send-reset not told\n");
    for (int fd : held) reset(fd);
  }
  printf("send-reset count=%d sent=%d\n", made, sent_all);
  return made == count && sent_all == count;
}

bool udp_check(const std::string& target, int count) {
  sockaddr_in to;
  if (!endpoint(target, to)) {
    printf("udp error=lookup\n");
    return false;
  }
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int received = 0;
  bool exact = true;
  sockaddr_in from{};
  for (int i = 0; i < count; ++i) {
    char msg[64];
    int len = snprintf(msg, sizeof msg, "datagram %d of the game", i);
    if (sendto(fd, msg, static_cast<size_t>(len), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) != len) {
      printf("udp error=%s\n", strerror(errno));
      close(fd);
      return false;
    }
    char back[128];
    socklen_t flen = sizeof from;
    if (!wait_in(fd)) break;
    ssize_t n = recvfrom(fd, back, sizeof back, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n < 0) break;
    ++received;
    exact = exact && n == len && memcmp(back, msg, static_cast<size_t>(len)) == 0;
  }
  close(fd);
  printf("udp sent=%d received=%d exact=%d from=%s\n", count, received, exact ? 1 : 0, text_of(from).c_str());
  return received == count && exact;
}

long percentile(std::vector<long> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

bool connect_timing(const std::string& target, int count) {
  sockaddr_in to;
  if (!endpoint(target, to)) {
    printf("connect error=lookup\n");
    return false;
  }
  std::vector<long> us;
  for (int i = 0; i < count; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    auto t0 = Clock::now();
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    auto t1 = Clock::now();
    close(fd);
    if (rc == 0) us.push_back(std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count());
  }
  printf("connect count=%zu p50_us=%ld p99_us=%ld\n", us.size(), percentile(us, 0.5), percentile(us, 0.99));
  return static_cast<int>(us.size()) == count;
}

bool udp_timing(const std::string& target, int count) {
  sockaddr_in to;
  if (!endpoint(target, to)) {
    printf("udprtt error=lookup\n");
    return false;
  }
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  std::vector<long> us;
  char msg[64], back[128];
  memset(msg, 0x5A, sizeof msg);
  for (int i = 0; i < count; ++i) {
    auto t0 = Clock::now();
    if (sendto(fd, msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) != sizeof msg) break;
    if (!wait_in(fd) || recv(fd, back, sizeof back, 0) != sizeof msg) continue;
    us.push_back(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
  }
  close(fd);
  printf("udprtt count=%zu p50_us=%ld p99_us=%ld\n", us.size(), percentile(us, 0.5), percentile(us, 0.99));
  return static_cast<int>(us.size()) == count;
}

// The byte at `offset` of stream `stream`: every stream sends a sequence of its own, so that
// bytes of another stream, or repeated or skipped ones, are told apart.
inline char stream_byte(int stream, size_t offset) {
  return static_cast<char>(offset * 7 + (offset >> 12) + static_cast<size_t>(stream) * 13);
}

enum class stream_end { exact, eof, reset, timeout, connect, other };

bool g_half_close = false;  // --half-close: streams end their sending side and read to the end

// One stream: a blocking connect, then `bytes` out and their echo back, both ways at once (a
// thread that only wrote would fill both directions' buffers and wait for ever). With
// --half-close, the stream ends its sending side after its bytes and reads on to the end of
// stream: exact only when every byte came back before a clean end.
stream_end one_stream(const sockaddr_in& to, int stream, size_t bytes) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return stream_end::connect;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return stream_end::connect;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::vector<char> out(65536), in(65536);
  size_t sent = 0, got = 0;
  stream_end end = stream_end::exact;
  bool shut = false;
  while (got < bytes || g_half_close) {
    if (g_half_close && sent == bytes && !shut) shut = shutdown(fd, SHUT_WR) == 0;
    pollfd p{fd, static_cast<short>(POLLIN | (sent < bytes ? POLLOUT : 0)), 0};
    int ready = poll(&p, 1, g_timeout_ms);
    if (ready == 0) {
      end = stream_end::timeout;
      break;
    }
    if (ready < 0) {
      if (errno == EINTR) continue;
      end = stream_end::other;
      break;
    }
    if (sent < bytes && (p.revents & POLLOUT)) {
      size_t n = std::min(out.size(), bytes - sent);
      for (size_t i = 0; i < n; ++i) out[i] = stream_byte(stream, sent + i);
      ssize_t k = send(fd, out.data(), n, MSG_NOSIGNAL);
      if (k > 0) {
        sent += static_cast<size_t>(k);
      } else if (k < 0 && errno != EAGAIN && errno != EINTR) {
        end = errno == ECONNRESET || errno == EPIPE ? stream_end::reset : stream_end::other;
        break;
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t k = recv(fd, in.data(), in.size(), 0);
      if (k == 0) {
        end = g_half_close && got == bytes && shut ? stream_end::exact : stream_end::eof;
        break;
      }
      if (k < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        end = errno == ECONNRESET ? stream_end::reset : stream_end::other;
        break;
      }
      for (ssize_t i = 0; i < k; ++i) {
        if (got + static_cast<size_t>(i) >= bytes ||
            in[static_cast<size_t>(i)] != stream_byte(stream, got + static_cast<size_t>(i))) {
          end = stream_end::other;
          break;
        }
      }
      if (end != stream_end::exact) break;
      got += static_cast<size_t>(k);
    }
  }
  close(fd);
  return end;
}

bool streams_check(const std::string& target, int count, size_t bytes) {
  sockaddr_in to;
  if (!endpoint(target, to)) {
    printf("streams error=lookup\n");
    return false;
  }
  std::vector<stream_end> ends(static_cast<size_t>(count), stream_end::other);
  std::vector<std::thread> threads;
  // Every thread is running before the first connects: the streams start together.
  std::barrier start(count + 1);
  for (int i = 0; i < count; ++i) {
    try {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        ends[static_cast<size_t>(i)] = one_stream(to, i, bytes);
      });
    } catch (...) {
      for (int j = i; j < count; ++j) start.arrive_and_drop();  // too many threads: these fail
      break;
    }
  }
  start.arrive_and_wait();
  auto t0 = Clock::now();
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  int tally[6] = {};
  for (stream_end e : ends) ++tally[static_cast<int>(e)];
  int exact = tally[0];
  printf("streams count=%d exact=%d failed=%d seconds=%.2f\n", count, exact, count - exact, seconds);
  if (exact != count)
    printf("streams eof=%d reset=%d timeout=%d connect=%d other=%d\n", tally[1], tally[2], tally[3], tally[4],
           tally[5]);
  return exact == count;
}

bool dns_check(const std::string& name) {
  in_addr a;
  if (!lookup(name, a)) {
    printf("dns %s failed\n", name.c_str());
    return false;
  }
  char t[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, t, sizeof t);
  printf("dns %s %s\n", name.c_str(), t);
  return true;
}

uint16_t icmp_checksum(const unsigned char* d, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(d[i] << 8 | d[i + 1]);
  if (n & 1) sum += static_cast<uint32_t>(d[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

bool g_ip_options = false;  // --ip-options: the echo request carries a record-route option

bool ping_check(const std::string& host) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  if (!lookup(host, to.sin_addr)) {
    printf("ping %s error=lookup\n", host.c_str());
    return false;
  }
  int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
  if (fd < 0) {
    printf("ping %s error=%s\n", host.c_str(), strerror(errno));
    return false;
  }
  if (g_ip_options) {
    unsigned char rr[11] = {7, 11, 4, 0, 0, 0, 0, 0, 0, 0, 0};  // record route, room for two
    if (setsockopt(fd, IPPROTO_IP, IP_OPTIONS, rr, sizeof rr) != 0) {
      printf("ping %s error=%s\n", host.c_str(), strerror(errno));
      close(fd);
      return false;
    }
  }
  unsigned char msg[40] = {};
  msg[0] = 8;  // echo request
  uint16_t ident = static_cast<uint16_t>(getpid());
  msg[4] = static_cast<unsigned char>(ident >> 8);
  msg[5] = static_cast<unsigned char>(ident);
  msg[7] = 1;
  for (size_t i = 8; i < sizeof msg; ++i) msg[i] = static_cast<unsigned char>(i);
  uint16_t c = icmp_checksum(msg, sizeof msg);
  msg[2] = static_cast<unsigned char>(c >> 8);
  msg[3] = static_cast<unsigned char>(c);
  auto t0 = Clock::now();
  if (sendto(fd, msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) != sizeof msg) {
    printf("ping %s error=%s\n", host.c_str(), strerror(errno));
    close(fd);
    return false;
  }
  unsigned char back[128];
  bool answered = false;
  while (wait_in(fd)) {
    ssize_t n = recv(fd, back, sizeof back, 0);
    if (n >= 8 && back[0] == 0 && back[6] == msg[6] && back[7] == msg[7]) {
      answered = true;
      break;
    }
  }
  close(fd);
  if (!answered) {
    printf("ping %s timeout\n", host.c_str());
    return false;
  }
  printf("ping %s ms=%.1f\n", host.c_str(), std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  return true;
}

// ---- --serve ----
int listen_tcp(uint16_t& port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, 64);
  socklen_t l = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  port = ntohs(a.sin_port);
  return fd;
}

void echo_link(int c) {
  char buf[65536];
  for (;;) {
    ssize_t n = recv(c, buf, sizeof buf, 0);
    if (n <= 0) break;
    if (send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
  }
  close(c);
}

void http_link(int c) {
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = recv(c, buf, sizeof buf, 0);
    if (n <= 0) break;
    request.append(buf, static_cast<size_t>(n));
  }
  size_t sp = request.find(' ');
  size_t sp2 = sp == std::string::npos ? sp : request.find(' ', sp + 1);
  std::string path = sp2 == std::string::npos ? "/" : request.substr(sp + 1, sp2 - sp - 1);
  std::string body = "game page " + path + "\n";
  std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
  close(c);
}

int serve() {
  uint16_t tcp_port = 0, http_port = 0;
  int tcp = listen_tcp(tcp_port);
  int http = listen_tcp(http_port);
  int udp = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t l = sizeof a;
  getsockname(udp, reinterpret_cast<sockaddr*>(&a), &l);
  printf("serve tcp=%u udp=%u http=%u\n", tcp_port, ntohs(a.sin_port), http_port);
  fflush(stdout);
  for (;;) {
    pollfd fds[4] = {{0, POLLIN, 0}, {tcp, POLLIN, 0}, {http, POLLIN, 0}, {udp, POLLIN, 0}};
    if (poll(fds, 4, -1) < 0) continue;
    if (fds[0].revents) {
      char b[256];
      if (read(0, b, sizeof b) <= 0) break;
    }
    if (fds[1].revents) {
      int c = accept(tcp, nullptr, nullptr);
      if (c >= 0) std::thread(echo_link, c).detach();
    }
    if (fds[2].revents) {
      int c = accept(http, nullptr, nullptr);
      if (c >= 0) std::thread(http_link, c).detach();
    }
    if (fds[3].revents) {
      char buf[65536];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n >= 0) sendto(udp, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  }
  return 0;
}

// One thread of the churn: connect, echo `echo` bytes, close, until `until`; the times of the
// cycles that worked into `us`, the others counted in `failed`.
void churn_thread(const sockaddr_in& to, size_t echo, Clock::time_point until, std::vector<long>& us, int& failed) {
  std::vector<char> out(echo, 0x5A), back(echo);
  while (Clock::now() < until) {
    auto t0 = Clock::now();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    if (ok && echo > 0)
      ok = send(fd, out.data(), echo, MSG_NOSIGNAL) == static_cast<ssize_t>(echo) && read_exact(fd, back.data(), echo) &&
           back == out;
    if (fd >= 0) close(fd);
    if (ok)
      us.push_back(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
    else
      ++failed;
  }
}

// One thread of the UDP churn (udp_churn) until `until`: the times of the exchanges echoed into
// `us`, the others counted.
void udp_churn_thread(const sockaddr_in& to, int thread, Clock::time_point until, std::vector<long>& us, int& sockets,
                      int& timed_out, int& wrong) {
  for (int round = 0; Clock::now() < until; ++round) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
      ++wrong;
      continue;
    }
    ++sockets;
    for (int i = 0; i < 5; ++i) {
      char msg[64], back[128];
      int len = snprintf(msg, sizeof msg, "churn %d %d %d", thread, round, i);
      auto t0 = Clock::now();
      if (sendto(fd, msg, static_cast<size_t>(len), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) != len) {
        ++wrong;
        continue;
      }
      if (!wait_in(fd)) {
        ++timed_out;
        continue;
      }
      ssize_t n = recv(fd, back, sizeof back, 0);
      if (n != len || memcmp(back, msg, static_cast<size_t>(len)) != 0) {
        ++wrong;
        continue;
      }
      us.push_back(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
    }
    close(fd);
  }
}

bool udp_churn(const std::string& target, double seconds, int threads) {
  sockaddr_in to;
  if (!endpoint(target, to)) {
    printf("udpchurn error=lookup\n");
    return false;
  }
  const size_t n = static_cast<size_t>(threads);
  std::vector<std::vector<long>> times(n);
  std::vector<int> sockets(n, 0), timed_out(n, 0), wrong(n, 0);
  auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> running;
  for (size_t i = 0; i < n; ++i)
    running.emplace_back(udp_churn_thread, std::cref(to), static_cast<int>(i), until, std::ref(times[i]),
                         std::ref(sockets[i]), std::ref(timed_out[i]), std::ref(wrong[i]));
  for (auto& t : running) t.join();
  std::vector<long> all;
  int made = 0, late = 0, bad = 0;
  for (size_t i = 0; i < n; ++i) {
    all.insert(all.end(), times[i].begin(), times[i].end());
    made += sockets[i];
    late += timed_out[i];
    bad += wrong[i];
  }
  printf("udpchurn sockets=%d exchanges=%zu timed_out=%d wrong=%d p99_us=%ld\n", made, all.size() + late + bad, late, bad,
         percentile(all, 0.99));
  return late == 0 && bad == 0;
}

bool churn_timing(const std::string& target, double seconds, int threads, size_t echo) {
  sockaddr_in to;
  if (!endpoint(target, to)) {
    printf("churn error=lookup\n");
    return false;
  }
  std::vector<std::vector<long>> times(static_cast<size_t>(threads));
  std::vector<int> failures(static_cast<size_t>(threads), 0);
  auto t0 = Clock::now();
  auto until = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> running;
  for (int i = 0; i < threads; ++i)
    running.emplace_back(churn_thread, std::cref(to), echo, until, std::ref(times[static_cast<size_t>(i)]),
                         std::ref(failures[static_cast<size_t>(i)]));
  for (auto& t : running) t.join();
  double took = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<long> all;
  int failed = 0;
  for (int i = 0; i < threads; ++i) {
    all.insert(all.end(), times[static_cast<size_t>(i)].begin(), times[static_cast<size_t>(i)].end());
    failed += failures[static_cast<size_t>(i)];
  }
  printf("churn count=%zu failed=%d seconds=%.2f p50_us=%ld p99_us=%ld\n", all.size(), failed, took,
         percentile(all, 0.5), percentile(all, 0.99));
  return failed == 0;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string tcp, udp, dns, ping;
  size_t bytes = 1 << 20;
  int rtts = 0, datagrams = 3, connects = 0, udp_rtts = 0, streams = 0, threads = 4, early = 0, late = 0;
  int read_after_ms = 1000, send_then_reset = 0;
  double churn = 0;
  size_t echo = 0, answer = 555;
  bool read_first = false, reset_after_answer = false, reset_when_told = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--serve") return serve();
    if (a == "--tcp") tcp = next();
    else if (a == "--bytes") bytes = static_cast<size_t>(atoll(next().c_str()));
    else if (a == "--rtt") rtts = atoi(next().c_str());
    else if (a == "--udp") udp = next();
    else if (a == "--datagrams") datagrams = atoi(next().c_str());
    else if (a == "--dns") dns = next();
    else if (a == "--connects") connects = atoi(next().c_str());
    else if (a == "--udp-rtt") udp_rtts = atoi(next().c_str());
    else if (a == "--streams") streams = atoi(next().c_str());
    else if (a == "--churn") churn = atof(next().c_str());
    else if (a == "--threads") threads = std::max(1, atoi(next().c_str()));
    else if (a == "--echo") echo = static_cast<size_t>(atoll(next().c_str()));
    else if (a == "--ping") ping = next();
    else if (a == "--ip-options") g_ip_options = true;
    else if (a == "--timeout") g_timeout_ms = atoi(next().c_str());
    else if (a == "--half-close") g_half_close = true;
    else if (a == "--read-first") read_first = true;
    else if (a == "--await-reset") g_await_reset = true;
    else if (a == "--reset-after-answer") reset_after_answer = true;
    else if (a == "--early-answer") early = atoi(next().c_str());
    else if (a == "--answer") answer = static_cast<size_t>(atoll(next().c_str()));
    else if (a == "--late-read") late = atoi(next().c_str());
    else if (a == "--read-after") read_after_ms = atoi(next().c_str());
    else if (a == "--send-then-reset") send_then_reset = atoi(next().c_str());
    else if (a == "--reset-when-told") reset_when_told = true;
    else {
      fprintf(stderr, "game.exe: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  bool ok = true;
  if (!tcp.empty()) {
    if (churn > 0)
      ok = churn_timing(tcp, churn, threads, echo) && ok;
    else if (streams > 0)
      ok = streams_check(tcp, streams, bytes) && ok;
    else if (read_first)
      ok = read_first_check(tcp, bytes) && ok;
    else if (reset_after_answer)
      ok = reset_after_answer_check(tcp, bytes) && ok;
    else if (early > 0)
      ok = early_answer_check(tcp, early, bytes, answer) && ok;
    else if (late > 0)
      ok = late_read_check(tcp, late, bytes, answer, read_after_ms) && ok;
    else if (send_then_reset > 0)
      ok = send_then_reset_check(tcp, send_then_reset, bytes, reset_when_told) && ok;
    else
      ok = (connects > 0 ? connect_timing(tcp, connects) : tcp_check(tcp, bytes, rtts, g_half_close)) && ok;
  }
  if (!udp.empty()) {
    if (churn > 0)
      ok = udp_churn(udp, churn, threads) && ok;
    else
      ok = (udp_rtts > 0 ? udp_timing(udp, udp_rtts) : udp_check(udp, datagrams)) && ok;
  }
  if (!dns.empty()) ok = dns_check(dns) && ok;
  if (!ping.empty()) ok = ping_check(ping) && ok;
  return ok ? 0 : 1;
}
