// dns_probe NAME [UDPSIZE]: looks NAME up as a program does, through the C library (the tests
// preload nfhook.so into it): first its A records, by res_query, or with UDPSIZE by res_send of a
// query made by res_mkquery that advertises that UDP size in an EDNS0 OPT record; then
// getaddrinfo. Reads the answer with libresolv's own parser, not with the codec under test. Prints
//   "query bytes=<length> records=<A records> tc=<0|1> first=<a.b.c.d>"  or "query failed"
//   "getaddrinfo first=<a.b.c.d>"                                          or "getaddrinfo failed <code>"
// Exit status 0 when both look-ups answered.
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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

bool query(const char* name, int udp_size) {
  std::vector<unsigned char> answer(65536);
  int n = -1;
  if (udp_size == 0) {
    n = res_query(name, ns_c_in, ns_t_a, answer.data(), static_cast<int>(answer.size()));
  } else {
    std::vector<unsigned char> q;
    if (edns_query(name, udp_size, q) > 0)
      n = res_send(q.data(), static_cast<int>(q.size()), answer.data(), static_cast<int>(answer.size()));
  }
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: dns_probe NAME [UDPSIZE]\n");
    return 2;
  }
  bool ok = query(argv[1], argc == 3 ? std::atoi(argv[2]) : 0);
  ok = lookup(argv[1]) && ok;
  return ok ? 0 : 1;
}
