// dns_probe: looks a name up as a program does, through the C library (the tests preload
// nfhook.so into it). Reads answers with libresolv's own parser, not with the codec under test.
//
// dns_probe NAME [UDPSIZE]: first NAME's A records by res_send of a query made by res_mkquery,
// with UDPSIZE advertised in an EDNS0 OPT record (none without), and RES_IGNTC set: the answer
// as the first datagram brought it, not asked again over TCP when it has TC; then getaddrinfo.
// Prints
//   "query bytes=<length> records=<A records> tc=<0|1> first=<a.b.c.d>"  or "query failed"
//   "getaddrinfo first=<a.b.c.d>"                                          or "getaddrinfo failed <code>"
// Exit status 0 when both look-ups answered.
//
// dns_probe res_query NAME ANSLEN [PORT [tcp]]
// dns_probe res_send NAME ANSLEN UDPSIZE [PORT [tcp]]
// One call for NAME's A records into an ANSLEN-byte buffer: res_query, or res_send of a query made
// by res_mkquery (with UDPSIZE in an OPT record unless it is 0). With PORT the resolver is pointed
// at 127.0.0.1:PORT, one try (a program run without the hook); with "tcp" also, it asks over TCP
// from the start (RES_USEVC). Prints
//   "result rc=<returned> h_errno=<h_errno, res_query>"  or "result rc=-1 errno=<errno, res_send>"
//   "header flags=<hex> counts=<qd>/<an>/<ns>/<ar>"      (from the buffer, when it holds a header)
//   "records <count> first=<name ttl a.b.c.d> last=<...> digest=<of every record>"  or "records unread"
//                                                        (when the buffer holds the whole answer)
//   "copy <bytes in the buffer> digest=<of them after the id> beyond=<untouched|written>"
// Exit status 0.
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The query for `name`'s A records with an OPT record (root name, type OPT, the UDP size as its
// class, no extended flags, no options) after its question; -1 when it cannot be made.
int edns_query(const char* name, int udp_size, std::vector<unsigned char>& out) {
  out.assign(512, 0);
  int n = res_mkquery(ns_o_query, name, ns_c_in, ns_t_a, nullptr, 0, nullptr, out.data(), static_cast<int>(out.size()));
  if (n < 12) return -1;
  out.resize(static_cast<size_t>(n));
  const unsigned char opt[] = {0, 0, ns_t_opt, static_cast<unsigned char>(udp_size >> 8),
                               static_cast<unsigned char>(udp_size & 0xFF), 0, 0, 0, 0, 0, 0};
  out.insert(out.end(), opt, opt + sizeof opt);
  out[11] = 1;  // ARCOUNT
  return static_cast<int>(out.size());
}

// The query for `name`'s A records, with an OPT record advertising `udp_size` unless it is 0.
int a_query(const char* name, int udp_size, std::vector<unsigned char>& out) {
  if (udp_size) return edns_query(name, udp_size, out);
  out.assign(512, 0);
  int n = res_mkquery(ns_o_query, name, ns_c_in, ns_t_a, nullptr, 0, nullptr, out.data(), static_cast<int>(out.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return n;
}

bool query(const char* name, int udp_size) {
  std::vector<unsigned char> answer(65536);
  int n = -1;
  res_init();
  _res.options |= RES_IGNTC;
  std::vector<unsigned char> q;
  if (a_query(name, udp_size, q) > 0)
    n = res_send(q.data(), static_cast<int>(q.size()), answer.data(), static_cast<int>(answer.size()));
  ns_msg msg;
  if (n <= 0 || ns_initparse(answer.data(), n, &msg) != 0) {
    std::printf("query failed\n");
    return false;
  }
  int records = 0;
  char first[INET_ADDRSTRLEN] = "-";
  for (int i = 0; i < ns_msg_count(msg, ns_s_an); ++i) {
    ns_rr rr;
    if (ns_parserr(&msg, ns_s_an, i, &rr) != 0) break;
    if (ns_rr_type(rr) != ns_t_a || ns_rr_rdlen(rr) != 4) continue;
    if (records++ == 0) inet_ntop(AF_INET, ns_rr_rdata(rr), first, sizeof first);
  }
  std::printf("query bytes=%d records=%d tc=%d first=%s\n", n, records, ns_msg_getflag(msg, ns_f_tc), first);
  return true;
}

bool lookup(const char* name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(name, nullptr, &hints, &res);
  if (rc != 0 || !res) {
    std::printf("getaddrinfo failed %d\n", rc);
    return false;
  }
  char first[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, first, sizeof first);
  std::printf("getaddrinfo first=%s\n", first);
  freeaddrinfo(res);
  return true;
}

// FNV-1a over `n` bytes, continuing from `h`.
uint64_t fnv(const void* data, size_t n, uint64_t h = 14695981039346656037ull) {
  auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

// "<owner> <ttl> <a.b.c.d>" of an A record, or "<owner> <ttl> type<n>".
std::string record_text(const ns_rr& rr) {
  std::string t = std::string(ns_rr_name(rr)) + " " + std::to_string(ns_rr_ttl(rr));
  if (ns_rr_type(rr) == ns_t_a && ns_rr_rdlen(rr) == 4) {
    char a[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, ns_rr_rdata(rr), a, sizeof a);
    return t + " " + a;
  }
  return t + " type" + std::to_string(ns_rr_type(rr));
}

// One res_query or res_send call and what it left in the caller's buffer (see the top).
int one_call(int argc, char** argv) {
  const std::string call = argv[1];
  const bool send = call == "res_send";
  const char* name = argv[2];
  const int anslen = std::atoi(argv[3]);
  int at = 4;
  const int udp_size = send ? std::atoi(argv[at++]) : 0;
  if (argc > at) {
    res_init();
    sockaddr_in ns{};
    ns.sin_family = AF_INET;
    ns.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[at])));
    inet_pton(AF_INET, "127.0.0.1", &ns.sin_addr);
    _res.nsaddr_list[0] = ns;
    _res.nscount = 1;
    _res.retry = 1;
    if (argc > at + 1 && std::string(argv[at + 1]) == "tcp") _res.options |= RES_USEVC;
  }
  // One byte more than the caller says, to see that nothing is written beyond its buffer.
  std::vector<unsigned char> answer(static_cast<size_t>(anslen > 0 ? anslen : 0) + 1, 0xEE);
  int n;
  h_errno = 0;
  errno = 0;
  if (send) {
    std::vector<unsigned char> q;
    if (a_query(name, udp_size, q) <= 0) return 2;
    n = res_send(q.data(), static_cast<int>(q.size()), answer.data(), anslen);
    std::printf("result rc=%d", n);
    if (n < 0) std::printf(" errno=%d", errno);
  } else {
    n = res_query(name, ns_c_in, ns_t_a, answer.data(), anslen);
    std::printf("result rc=%d", n);
    if (n < 0) std::printf(" h_errno=%d", h_errno);
  }
  std::printf("\n");
  const int held = n < 0 ? 0 : n < anslen ? n : anslen;
  if (held >= NS_HFIXEDSZ) {
    const unsigned char* h = answer.data();
    std::printf("header flags=%04x counts=%d/%d/%d/%d\n", h[2] << 8 | h[3], h[4] << 8 | h[5], h[6] << 8 | h[7],
                h[8] << 8 | h[9], h[10] << 8 | h[11]);
  }
  ns_msg msg;
  if (n > 0 && n <= anslen && ns_initparse(answer.data(), n, &msg) == 0) {
    int count = 0;
    std::string first = "-", last = "-";
    uint64_t digest = fnv(nullptr, 0);
    for (ns_sect s : {ns_s_an, ns_s_ns, ns_s_ar}) {
      for (int i = 0; i < ns_msg_count(msg, s); ++i) {
        ns_rr rr;
        if (ns_parserr(&msg, s, i, &rr) != 0) break;
        std::string t = record_text(rr) + "\n";
        digest = fnv(t.data(), t.size(), digest);
        if (s == ns_s_an) {
          if (count++ == 0) first = record_text(rr);
          last = record_text(rr);
        }
      }
    }
    std::printf("records %d first=%s last=%s digest=%016llx\n", count, first.c_str(), last.c_str(),
                static_cast<unsigned long long>(digest));
  } else {
    std::printf("records unread\n");
  }
  std::printf("copy %d digest=%016llx beyond=%s\n", held,
              static_cast<unsigned long long>(held > 2 ? fnv(answer.data() + 2, static_cast<size_t>(held - 2)) : 0),
              answer.back() == 0xEE ? "untouched" : "written");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string first = argc > 1 ? argv[1] : "";
  if (argc >= 4 && (first == "res_query" || first == "res_send")) return one_call(argc, argv);
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: dns_probe NAME [UDPSIZE]\n");
    return 2;
  }
  bool ok = query(argv[1], argc == 3 ? std::atoi(argv[2]) : 0);
  ok = lookup(argv[1]) && ok;
  return ok ? 0 : 1;
}
