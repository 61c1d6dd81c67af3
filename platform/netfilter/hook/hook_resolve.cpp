// Name look-ups: glibc's resolver sends through internal calls that no preload reaches, so every
// public entry that could reach it is answered here, by a query sent as an ordinary datagram to
// the machine's DNS server (a virtual address the filter names) through the hooked path, or
// refused: getaddrinfo and getaddrinfo_a, the res_* calls and their __res_* names. gethostbyname*,
// gethostbyaddr* and getnameinfo without NI_NUMERICHOST fail without a look-up.
//
// The res_* calls give what glibc's resolver gives, up to the caller's buffer. res_query and its
// kin advertise that buffer in an EDNS0 OPT record (a server, or the relay engine, cuts an answer
// to a query without one at 512 bytes), and hand back no OPT record the caller never asked for.
// An answer with TC is asked for again over TCP (a hooked connection to the same address and
// port, each message after its 2-byte length), unless the state says RES_IGNTC, as glibc does;
// one that came so and is longer than the buffer fills it with TC set there, and its whole length
// is returned; a datagram longer than the buffer fills it, and the buffer's length is returned.
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>
// The resolver's state, for its options: <resolv.h> itself declares the calls this file defines.
#include <bits/types/res_state.h>

#include "hook_internal.h"

extern "C" struct __res_state* __res_state(void);  // the calling thread's _res (libc)

namespace nfhook {
namespace {

constexpr int kTypeA = 1;
constexpr int kTypeOpt = 41;
constexpr int kClassIn = 1;
constexpr size_t kHeaderSize = 12;
constexpr unsigned char kTruncated = 0x02;  // TC, in the header's third byte
constexpr unsigned long kIgnoreTruncation = 0x20;  // RES_IGNTC

// A query for `name` (one question, recursion desired); empty when the name cannot be one.
std::string make_query(const char* name, int klass, int type, uint16_t id) {
  std::string q;
  q += static_cast<char>(id >> 8);
  q += static_cast<char>(id & 0xFF);
  q += std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  std::string n = name ? name : "";
  if (!n.empty() && n.back() == '.') n.pop_back();
  size_t at = 0;
  while (at < n.size()) {
    size_t dot = n.find('.', at);
    size_t len = (dot == std::string::npos ? n.size() : dot) - at;
    if (len == 0 || len > 63) return {};
    q += static_cast<char>(len);
    q.append(n, at, len);
    at += len + 1;
  }
  if (q.size() > 12 + 255) return {};
  q += '\0';
  q += static_cast<char>(type >> 8);
  q += static_cast<char>(type & 0xFF);
  q += static_cast<char>(klass >> 8);
  q += static_cast<char>(klass & 0xFF);
  return q;
}

bool skip_name(const unsigned char* d, size_t n, size_t& at) {
  while (at < n) {
    unsigned char c = d[at];
    if (c == 0) {
      ++at;
      return true;
    }
    if ((c & 0xC0) == 0xC0) {
      at += 2;
      return at <= n;
    }
    at += 1 + c;
  }
  return false;
}

// The question section of a message with one question: its offset 12 to the returned end; 0 when
// it has none.
size_t question_end(const std::string& m) {
  auto* d = reinterpret_cast<const unsigned char*>(m.data());
  if (m.size() < 12 || (d[4] << 8 | d[5]) != 1) return 0;
  size_t at = 12;
  if (!skip_name(d, m.size(), at) || at + 4 > m.size()) return 0;
  return at + 4;
}

// `answer` answers `query`: same id, a response, the same question (names compared without case).
bool answers(const std::string& query, const std::string& answer) {
  size_t end = question_end(query);
  if (end == 0 || answer.size() < end || query.compare(0, 2, answer, 0, 2) != 0) return false;
  if (!(static_cast<unsigned char>(answer[2]) & 0x80)) return false;
  if (answer.compare(4, 2, query, 4, 2) != 0) return false;
  for (size_t i = 12; i < end; ++i) {
    unsigned char a = static_cast<unsigned char>(answer[i]), b = static_cast<unsigned char>(query[i]);
    if (a != b && !(i + 4 < end && tolower(a) == tolower(b))) return false;
  }
  return true;
}

// The A records of an answer (at most `max`).
int a_records(const std::string& m, in_addr* out, int max) {
  auto* d = reinterpret_cast<const unsigned char*>(m.data());
  size_t n = m.size();
  if (n < 12 || (d[3] & 0x0F) != 0) return 0;
  int qd = d[4] << 8 | d[5], an = d[6] << 8 | d[7];
  size_t at = 12;
  for (int i = 0; i < qd; ++i) {
    if (!skip_name(d, n, at)) return 0;
    at += 4;
  }
  int found = 0;
  for (int i = 0; i < an && at <= n; ++i) {
    if (!skip_name(d, n, at) || at + 10 > n) return found;
    int type = d[at] << 8 | d[at + 1];
    size_t rdlen = static_cast<size_t>(d[at + 8] << 8 | d[at + 9]);
    at += 10;
    if (at + rdlen > n) return found;
    if (type == kTypeA && rdlen == 4 && found < max) memcpy(&out[found++], d + at, 4);
    at += rdlen;
  }
  return found;
}

// `query` (made by make_query) with an OPT record after its question advertising `udp_size`
// (RFC 6891: never below 512): root name, type, the size as its class, no extended code, flags or
// options.
void add_opt(std::string& query, int udp_size) {
  uint16_t size = static_cast<uint16_t>(udp_size < 512 ? 512 : udp_size > 65535 ? 65535 : udp_size);
  query[11] = 1;  // ARCOUNT
  query += '\0';
  query += static_cast<char>(kTypeOpt >> 8);
  query += static_cast<char>(kTypeOpt & 0xFF);
  query += static_cast<char>(size >> 8);
  query += static_cast<char>(size & 0xFF);
  query += std::string(6, '\0');  // TTL (extended code, version, flags) and data length
}

// Takes the server's OPT record out of `m`, the answer to a query that add_opt gave one, with the
// header's count, so that it reads as the answer to the query without. Only from the end, where
// servers put it: one elsewhere stays, as taking it out would move records that names may point
// into.
void drop_opt(std::string& m) {
  auto* d = reinterpret_cast<const unsigned char*>(m.data());
  size_t n = m.size();
  if (n < kHeaderSize) return;
  int qd = d[4] << 8 | d[5];
  int records = (d[6] << 8 | d[7]) + (d[8] << 8 | d[9]) + (d[10] << 8 | d[11]);
  int additional = d[10] << 8 | d[11];
  if (additional == 0) return;
  size_t at = kHeaderSize;
  for (int i = 0; i < qd; ++i) {
    if (!skip_name(d, n, at)) return;
    at += 4;
  }
  size_t last = 0;
  for (int i = 0; i < records; ++i) {
    last = at;
    if (!skip_name(d, n, at) || at + 10 > n) return;
    at += 10 + static_cast<size_t>(d[at + 8] << 8 | d[at + 9]);
    if (at > n) return;
  }
  if (d[last] != 0 || (d[last + 1] << 8 | d[last + 2]) != kTypeOpt) return;
  m.erase(last, at - last);
  --additional;
  m[10] = static_cast<char>(additional >> 8);
  m[11] = static_cast<char>(additional & 0xFF);
}

// Puts `got` in the caller's buffer as glibc's resolver does (see the top); the length returned.
int hand_over(const std::string& got, bool over_tcp, unsigned char* answer, int anslen) {
  int whole = static_cast<int>(got.size());
  int n = whole < anslen ? whole : anslen;
  memcpy(answer, got.data(), static_cast<size_t>(n));
  if (!over_tcp || whole <= anslen) return n;
  answer[2] |= kTruncated;
  return whole;
}

uint16_t random_id() {
  uint16_t id = 0;
  if (getrandom(&id, sizeof id, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof id)) {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    id = static_cast<uint16_t>(t.tv_nsec ^ getpid());
  }
  return id;
}

// The A records of `name`; the look-up's outcome.
lookup resolve(const char* name, in_addr* out, int max, int& found) {
  found = 0;
  std::string query = make_query(name, kClassIn, kTypeA, random_id());
  if (query.empty()) return lookup::no_answer;
  std::string answer;
  lookup r = dns_exchange(query, answer);
  if (r == lookup::ok) found = a_records(answer, out, max);
  return r;
}

// res_query and its kin: the answer of the machine's DNS server, or -1 with h_errno. `options`:
// the resolver state's.
int query_answer(unsigned long options, const char* name, int klass, int type, unsigned char* answer, int anslen) {
  if (!answer || anslen < static_cast<int>(kHeaderSize)) {
    // No room for an answer's header: glibc's resolver fails so.
    errno = EINVAL;
    h_errno = TRY_AGAIN;
    return -1;
  }
  std::string query = make_query(name, klass, type, random_id());
  if (query.empty()) {
    h_errno = NO_RECOVERY;
    return -1;
  }
  add_opt(query, anslen);
  std::string got;
  bool over_tcp = false;
  lookup r = dns_exchange(query, got, (options & kIgnoreTruncation) ? nullptr : &over_tcp);
  if (r != lookup::ok) {
    h_errno = r == lookup::no_filter ? NO_RECOVERY : TRY_AGAIN;
    return -1;
  }
  drop_opt(got);
  int n = hand_over(got, over_tcp, answer, anslen);
  auto* d = reinterpret_cast<const unsigned char*>(got.data());
  int rcode = d[3] & 0x0F;
  int count = d[6] << 8 | d[7];
  if (rcode == 3) {
    h_errno = HOST_NOT_FOUND;
    return -1;
  }
  if (rcode == 2) {
    h_errno = TRY_AGAIN;
    return -1;
  }
  if (rcode != 0) {
    h_errno = NO_RECOVERY;
    return -1;
  }
  if (count == 0) {
    h_errno = NO_DATA;
    return -1;
  }
  return n;
}

// res_send and its kin: the caller's message goes as it is.
int send_message(unsigned long options, const unsigned char* msg, int msglen, unsigned char* answer, int anslen) {
  if (!msg || msglen < static_cast<int>(kHeaderSize) || !answer || anslen < static_cast<int>(kHeaderSize)) {
    errno = EINVAL;
    return -1;
  }
  std::string got;
  bool over_tcp = false;
  lookup r = dns_exchange(std::string(reinterpret_cast<const char*>(msg), static_cast<size_t>(msglen)), got,
                          (options & kIgnoreTruncation) ? nullptr : &over_tcp);
  if (r != lookup::ok) {
    errno = r == lookup::no_filter ? ECONNREFUSED : ETIMEDOUT;
    return -1;
  }
  return hand_over(got, over_tcp, answer, anslen);
}

// The options of the resolver state `statp` (a res_state; none when null), or of the calling
// thread's _res.
unsigned long options_of(void* statp) { return statp ? static_cast<struct __res_state*>(statp)->options : 0; }
unsigned long own_options() { return __res_state()->options; }

std::string joined(const char* name, const char* domain) {
  std::string n = name ? name : "";
  if (domain && *domain) {
    if (!n.empty() && n.back() != '.') n += '.';
    n += domain;
  }
  return n;
}

// The machine's DNS server, as the filter names it.
lookup dns_server(sockaddr_in& dns) {
  nfapi::hook::request rq;
  rq.op = nfapi::hook::op_dns_server;
  nfapi::hook::reply rp;
  std::string server;
  nfhook::answer r = ask(rq, nullptr, 0, rp, &server);
  if (r == nfhook::answer::timed_out) return lookup::timed_out;
  if (r != nfhook::answer::ok || server.empty()) return lookup::no_filter;
  size_t colon = server.rfind(':');
  dns = sockaddr_in{};
  dns.sin_family = AF_INET;
  dns.sin_port = htons(static_cast<uint16_t>(colon == std::string::npos ? 53 : atoi(server.c_str() + colon + 1)));
  if (inet_pton(AF_INET, server.substr(0, colon).c_str(), &dns.sin_addr) != 1) return lookup::no_filter;
  return lookup::ok;
}

// `query` as one datagram to `dns`, and the answer to it.
lookup datagram_exchange(const sockaddr_in& dns, const std::string& query, std::string& matched) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);  // hooked: fed by the filter
  if (fd < 0) return lookup::no_answer;
  lookup result = lookup::no_answer;
  if (::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&dns), sizeof dns) ==
      static_cast<ssize_t>(query.size())) {
    int64_t deadline = now_ms() + lookup_timeout_ms();
    std::string buf(65536, '\0');
    for (int64_t left; result != lookup::ok && (left = deadline - now_ms()) > 0;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n <= 0) continue;
      // The server's own answer to this question: anything else (a late answer, another source)
      // is not it.
      if (from.sin_family != AF_INET || from.sin_addr.s_addr != dns.sin_addr.s_addr || from.sin_port != dns.sin_port)
        continue;
      std::string got(buf.data(), static_cast<size_t>(n));
      if (!answers(query, got)) continue;
      matched = std::move(got);
      result = lookup::ok;
    }
  }
  ::close(fd);
  return result;
}

// `query` over a TCP connection to `dns` (RFC 1035: each message after its 2-byte length), and
// the answer to it; other messages on the connection are not it.
lookup stream_exchange(const sockaddr_in& dns, const std::string& query, std::string& matched) {
  if (query.size() > 65535) return lookup::no_answer;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // hooked: connects by the filter's decision
  if (fd < 0) return lookup::no_answer;
  lookup result = lookup::no_answer;
  int64_t deadline = now_ms() + lookup_timeout_ms();
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&dns), sizeof dns) == 0) {
    std::string out;
    out += static_cast<char>(query.size() >> 8);
    out += static_cast<char>(query.size() & 0xFF);
    out += query;
    size_t sent = 0;
    std::string in, buf(65536, '\0');
    for (int64_t left; result != lookup::ok && (left = deadline - now_ms()) > 0;) {
      bool sending = sent < out.size();
      pollfd p{fd, static_cast<short>(sending ? POLLOUT : POLLIN), 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      // MSG_NOSIGNAL: a server that went away is a failed look-up, not a SIGPIPE for the program.
      ssize_t n = sending ? ::send(fd, out.data() + sent, out.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL)
                          : ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n <= 0) break;  // the connection failed, or ended before the answer
      if (sending) {
        sent += static_cast<size_t>(n);
        continue;
      }
      in.append(buf.data(), static_cast<size_t>(n));
      while (result != lookup::ok && in.size() >= 2) {
        size_t length = static_cast<size_t>(static_cast<unsigned char>(in[0]) << 8 | static_cast<unsigned char>(in[1]));
        if (in.size() < 2 + length) break;
        std::string got = in.substr(2, length);
        in.erase(0, 2 + length);
        if (!answers(query, got)) continue;
        matched = std::move(got);
        result = lookup::ok;
      }
    }
  }
  ::close(fd);
  return result;
}

}  // namespace

int lookup_timeout_ms() {
  static constinit std::atomic<int> v{0};
  return setting_ms(v, "KESTRUN_HOOK_DNS_TIMEOUT_MS", 3000);
}

lookup dns_exchange(const std::string& query, std::string& matched, bool* over_tcp) {
  call_scope scope;  // its request to the filter is a hooked call's
  if (question_end(query) == 0) return lookup::no_answer;
  sockaddr_in dns{};
  lookup r = dns_server(dns);
  if (r == lookup::ok) r = datagram_exchange(dns, query, matched);
  if (r != lookup::ok || !over_tcp || !(static_cast<unsigned char>(matched[2]) & kTruncated)) return r;
  *over_tcp = true;
  return stream_exchange(dns, query, matched);
}

}  // namespace nfhook

using namespace nfhook;

extern "C" {

__attribute__((visibility("default"))) int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                                                       addrinfo** res) {
  REAL(getaddrinfo);
  if (!node) return real_getaddrinfo(node, service, hints, res);
  addrinfo h{};
  if (hints) h = *hints;
  in6_addr probe;
  if (inet_pton(AF_INET, node, &probe) == 1 || inet_pton(AF_INET6, node, &probe) == 1) {
    h.ai_flags |= AI_NUMERICHOST;
    return real_getaddrinfo(node, service, &h, res);
  }
  if (h.ai_flags & AI_NUMERICHOST) return EAI_NONAME;
  if (strcasecmp(node, "localhost") == 0) {
    h.ai_flags |= AI_NUMERICHOST;
    return real_getaddrinfo(h.ai_family == AF_INET6 ? "::1" : "127.0.0.1", service, &h, res);
  }
  if (h.ai_family != AF_UNSPEC && h.ai_family != AF_INET && h.ai_family != AF_INET6) return EAI_FAMILY;
  // Only A records are asked for: IPv6 callers get their v4-mapped forms when they accept them.
  bool mapped = h.ai_family == AF_INET6;
  if (mapped && !(h.ai_flags & AI_V4MAPPED)) return EAI_NONAME;
  in_addr found[16];
  int n = 0;
  lookup r = resolve(node, found, 16, n);
  if (r == lookup::timed_out || r == lookup::no_answer) return EAI_AGAIN;
  if (n <= 0) return EAI_NONAME;
  // Each address through the numeric path, so services and socket types come out as glibc
  // makes them and freeaddrinfo frees the joined list.
  addrinfo* head = nullptr;
  addrinfo** tail = &head;
  h.ai_flags = (h.ai_flags | AI_NUMERICHOST) & ~(AI_CANONNAME | AI_V4MAPPED | AI_ALL);
  for (int i = 0; i < n; ++i) {
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET, &found[i], text, sizeof text);
    std::string numeric = mapped ? std::string("::ffff:") + text : std::string(text);
    addrinfo* one = nullptr;
    int rc = real_getaddrinfo(numeric.c_str(), service, &h, &one);
    if (rc != 0) {
      if (head) freeaddrinfo(head);
      return rc;
    }
    *tail = one;
    while (*tail) tail = &(*tail)->ai_next;
  }
  *res = head;
  return 0;
}

// Answered at once, one request after the other; the notification follows as asked.
__attribute__((visibility("default"))) int getaddrinfo_a(int mode, gaicb* list[], int nitems, sigevent* sevp) {
  for (int i = 0; i < nitems; ++i) {
    if (!list[i]) continue;
    list[i]->ar_result = nullptr;
    list[i]->__return = getaddrinfo(list[i]->ar_name, list[i]->ar_service, list[i]->ar_request, &list[i]->ar_result);
  }
  if (mode == GAI_NOWAIT && sevp) {
    if (sevp->sigev_notify == SIGEV_SIGNAL) {
      sigqueue(getpid(), sevp->sigev_signo, sevp->sigev_value);
    } else if (sevp->sigev_notify == SIGEV_THREAD && sevp->sigev_notify_function) {
      struct start {
        void (*fn)(sigval);
        sigval value;
      };
      auto* s = new start{sevp->sigev_notify_function, sevp->sigev_value};
      pthread_t t;
      auto run = [](void* p) -> void* {
        auto* st = static_cast<start*>(p);
        st->fn(st->value);
        delete st;
        return nullptr;
      };
      pthread_attr_t* attr = static_cast<pthread_attr_t*>(sevp->sigev_notify_attributes);
      if (pthread_create(&t, attr, run, s) == 0)
        pthread_detach(t);
      else
        delete s;
    }
  }
  return 0;
}

__attribute__((visibility("default"))) hostent* gethostbyname(const char*) {
  h_errno = HOST_NOT_FOUND;
  return nullptr;
}

__attribute__((visibility("default"))) hostent* gethostbyname2(const char*, int) {
  h_errno = HOST_NOT_FOUND;
  return nullptr;
}

__attribute__((visibility("default"))) int gethostbyname_r(const char*, hostent*, char*, size_t, hostent** result,
                                                           int* h_errnop) {
  if (result) *result = nullptr;
  if (h_errnop) *h_errnop = HOST_NOT_FOUND;
  return ENOENT;
}

__attribute__((visibility("default"))) int gethostbyname2_r(const char*, int, hostent*, char*, size_t,
                                                            hostent** result, int* h_errnop) {
  if (result) *result = nullptr;
  if (h_errnop) *h_errnop = HOST_NOT_FOUND;
  return ENOENT;
}

__attribute__((visibility("default"))) hostent* gethostbyaddr(const void*, socklen_t, int) {
  h_errno = HOST_NOT_FOUND;  // a reverse look-up
  return nullptr;
}

__attribute__((visibility("default"))) int gethostbyaddr_r(const void*, socklen_t, int, hostent*, char*, size_t,
                                                           hostent** result, int* h_errnop) {
  if (result) *result = nullptr;
  if (h_errnop) *h_errnop = HOST_NOT_FOUND;
  return ENOENT;
}

__attribute__((visibility("default"))) int getnameinfo(const sockaddr* addr, socklen_t alen, char* host,
                                                       socklen_t hostlen, char* serv, socklen_t servlen, int flags) {
  REAL(getnameinfo);
  if (host && hostlen > 0 && !(flags & NI_NUMERICHOST)) return EAI_NONAME;  // would be a reverse look-up
  return real_getnameinfo(addr, alen, host, hostlen, serv, servlen, flags);
}

// The resolver's own calls (and their older __res_* names). The machine's DNS server is the only
// one: of the resolver state (the one the n-forms are given, the thread's _res for the others)
// only RES_IGNTC counts. Names are asked as given (no search list).
#define NFHOOK_EXPORT __attribute__((visibility("default")))
NFHOOK_EXPORT int res_query(const char* dname, int klass, int type, unsigned char* answer, int anslen) {
  return query_answer(own_options(), dname, klass, type, answer, anslen);
}
NFHOOK_EXPORT int res_search(const char* dname, int klass, int type, unsigned char* answer, int anslen) {
  return query_answer(own_options(), dname, klass, type, answer, anslen);
}
NFHOOK_EXPORT int res_querydomain(const char* name, const char* domain, int klass, int type, unsigned char* answer,
                                  int anslen) {
  return query_answer(own_options(), joined(name, domain).c_str(), klass, type, answer, anslen);
}
NFHOOK_EXPORT int res_send(const unsigned char* msg, int msglen, unsigned char* answer, int anslen) {
  return send_message(own_options(), msg, msglen, answer, anslen);
}
NFHOOK_EXPORT int res_nquery(void* statp, const char* dname, int klass, int type, unsigned char* answer, int anslen) {
  return query_answer(options_of(statp), dname, klass, type, answer, anslen);
}
NFHOOK_EXPORT int res_nsearch(void* statp, const char* dname, int klass, int type, unsigned char* answer, int anslen) {
  return query_answer(options_of(statp), dname, klass, type, answer, anslen);
}
NFHOOK_EXPORT int res_nquerydomain(void* statp, const char* name, const char* domain, int klass, int type,
                                   unsigned char* answer, int anslen) {
  return query_answer(options_of(statp), joined(name, domain).c_str(), klass, type, answer, anslen);
}
NFHOOK_EXPORT int res_nsend(void* statp, const unsigned char* msg, int msglen, unsigned char* answer, int anslen) {
  return send_message(options_of(statp), msg, msglen, answer, anslen);
}
NFHOOK_EXPORT int __res_query(const char* dname, int klass, int type, unsigned char* answer, int anslen) {
  return query_answer(own_options(), dname, klass, type, answer, anslen);
}
NFHOOK_EXPORT int __res_search(const char* dname, int klass, int type, unsigned char* answer, int anslen) {
  return query_answer(own_options(), dname, klass, type, answer, anslen);
}
NFHOOK_EXPORT int __res_querydomain(const char* name, const char* domain, int klass, int type, unsigned char* answer,
                                    int anslen) {
  return query_answer(own_options(), joined(name, domain).c_str(), klass, type, answer, anslen);
}
NFHOOK_EXPORT int __res_send(const unsigned char* msg, int msglen, unsigned char* answer, int anslen) {
  return send_message(own_options(), msg, msglen, answer, anslen);
}
NFHOOK_EXPORT int __res_nquery(void* statp, const char* dname, int klass, int type, unsigned char* answer, int anslen) {
  return query_answer(options_of(statp), dname, klass, type, answer, anslen);
}
NFHOOK_EXPORT int __res_nsearch(void* statp, const char* dname, int klass, int type, unsigned char* answer,
                                int anslen) {
  return query_answer(options_of(statp), dname, klass, type, answer, anslen);
}
NFHOOK_EXPORT int __res_nquerydomain(void* statp, const char* name, const char* domain, int klass, int type,
                                     unsigned char* answer, int anslen) {
  return query_answer(options_of(statp), joined(name, domain).c_str(), klass, type, answer, anslen);
}
NFHOOK_EXPORT int __res_nsend(void* statp, const unsigned char* msg, int msglen, unsigned char* answer, int anslen) {
  return send_message(options_of(statp), msg, msglen, answer, anslen);
}

}  // extern "C"
