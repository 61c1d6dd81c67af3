// Benchmark of the DNS answer path against hostile answer sources. Figures only; it never fails
// on them.
//   one name flood       answers of 4,000 A records, all for one name, carrying twice the cache's
//                        cap of distinct addresses, decoded and added as the engine adds an
//                        answer's records: the entries left, and what the first and the last
//                        answer cost.
//   insert full/empty    the cost per insert of a new name and address into a full cache (each
//                        insert drops an entry) over that into an empty cache (as many inserts
//                        as fill it).
//   pointer chain/plain  decoding a 65 KB datagram whose records are named through a chain of
//                        backward pointers (as long as a pointer can reach, and as long as a name
//                        may follow) over decoding one of the same size named plainly; and, for
//                        scale, one whose records are all named by the longest sound name.
//   colliding/plain      an answer of 4,000 A records for one name whose addresses are aimed at
//                        one bucket of the standard hash (multiples of the bucket count its
//                        tables have at that size) over one of sequential addresses, both on a
//                        cache of 50,000 entries for that name; the same for a rule's address set,
//                        and a connection's look-up of such an address.
//   rule addresses       1,000,000 distinct addresses answered for a name a rule's pattern
//                        matches: the addresses the rule keeps, its cap, and a connection decision.
//   waiting queries      100,000 queries of distinct names taken over by a started server manager
//                        whose upstream answers nothing: the queries still waiting once every one
//                        was given up (passed to the program's own server), and the names the
//                        rule's record of names asked holds.
// Each says what the heap grew by.
//
//   scripts/build build/release '' dns_cache_bench && build/release/bin/dns_cache_bench
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "accel_server.h"
#include "config.h"
#include "dns/message.h"
#include "dns_server.h"
#include "nf_capture.h"
#include "process_rule.h"
#include "server_mgr.h"
#include "ustd/iocp.h"
#include "ustd/logger.h"

namespace {

using bytes = std::vector<uint8_t>;
using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point start) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

void put16(bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void put32(bytes& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v));
}
void put_ptr(bytes& out, size_t offset) { put16(out, static_cast<uint16_t>(0xc000 | offset)); }

// A response to "victim.example" A with `count` A records, each owner a pointer to the question.
bytes flood_answer(uint32_t first_address, uint32_t count) {
  bytes d;
  for (uint16_t v : {uint16_t(1), uint16_t(0x8180), uint16_t(1), static_cast<uint16_t>(count), uint16_t(0), uint16_t(0)})
    put16(d, v);
  for (const char* label : {"victim", "example"}) {
    d.push_back(static_cast<uint8_t>(std::char_traits<char>::length(label)));
    d.insert(d.end(), label, label + std::char_traits<char>::length(label));
  }
  d.push_back(0);
  put16(d, dns::type_a);
  put16(d, dns::class_in);
  for (uint32_t i = 0; i < count; ++i) {
    put_ptr(d, 12);
    put16(d, dns::type_a);
    put16(d, dns::class_in);
    put32(d, 3600);
    put16(d, 4);
    put32(d, first_address + i);
  }
  return d;
}

// What the engine does with an answer: decode it, and add its A records under the name of its
// first A question.
void add_answer(dns_server& cache, const bytes& datagram) {
  dns::message m = dns::message::decode(datagram.data(), datagram.size());
  for (const auto& rr : m.answers) {
    uint32_t address = 0;
    if (rr.a_address(address)) cache.add_dns_cache(m.questions[0].name, address, rr.ttl);
  }
}

void one_name_flood() {
  dns_server cache;
  const uint32_t per_answer = 4000;
  const uint32_t total = 2 * static_cast<uint32_t>(dns_server::kMaxCacheEntries);
  std::vector<double> costs;
  for (uint32_t done = 0; done < total; done += per_answer) {
    bytes answer = flood_answer(0x0A000000u + done, std::min(per_answer, total - done));
    auto start = clock_type::now();
    add_answer(cache, answer);
    costs.push_back(ms_since(start));
  }
  std::printf("one name flood: %zu entries, cap %zu\n", cache.cache_size(), dns_server::kMaxCacheEntries);
  std::printf("  %zu answers of %u records: first %.2f ms, last %.2f ms, slowest %.2f ms\n", costs.size(),
              per_answer, costs.front(), costs.back(), *std::max_element(costs.begin(), costs.end()));
}

// Nanoseconds per insert of `count` new names from `first`, best of a few rounds; each round
// starts from the state `prepare` leaves.
template <typename Prepare>
double per_insert_ns(Prepare prepare, uint32_t first, uint32_t count) {
  double best = 1e18;
  for (int round = 0; round < 5; ++round) {
    dns_server cache;
    prepare(cache);
    auto start = clock_type::now();
    for (uint32_t i = 0; i < count; ++i)
      cache.add_dns_cache("n" + std::to_string(first + i) + ".example", htonl(0x0B000000u + first + i), 3600);
    best = std::min(best, ms_since(start) * 1e6 / count);
  }
  return best;
}

void insert_full_empty() {
  const uint32_t cap = static_cast<uint32_t>(dns_server::kMaxCacheEntries);
  double empty = per_insert_ns([](dns_server&) {}, cap, cap);
  double full = per_insert_ns(
      [cap](dns_server& cache) {
        for (uint32_t i = 0; i < cap; ++i)
          cache.add_dns_cache("n" + std::to_string(i) + ".example", htonl(0x0B000000u + i), 3600);
      },
      cap, cap);
  std::printf("insert full/empty: %.2f\n", full / empty);
  std::printf("  %u inserts: %.0f ns each into an empty cache, %.0f ns each into a full one\n", cap, empty, full);
}

// How the records of chain_datagram are named.
enum class naming {
  chained,    // through the chain: links + 1 pointers
  plain,      // one pointer to the question's "a"
  long_name,  // one pointer to a name of 127 one-letter labels (the record data holds it instead)
};

// A response of the largest UDP size: the question "a", then one record whose data (of a type
// kept as raw bytes) holds `links` pointers, each to the one before it, the first to the
// question's name (or, for long_name, the labels of x.x.....x); then records of no data as many
// as fit, named as `how` says.
bytes chain_datagram(size_t links, naming how) {
  const size_t max_udp = 65507;
  const size_t chain_at = 12 + 3 + 4 + 12;
  bytes data;
  if (how == naming::long_name) {
    for (int i = 0; i < 127; ++i) data.insert(data.end(), {1, 'x'});
    data.push_back(0);
  } else {
    for (size_t i = 0; i < links; ++i) put_ptr(data, i == 0 ? 12 : chain_at + 2 * (i - 1));
  }
  const size_t records = (max_udp - chain_at - data.size()) / 12;
  bytes d;
  for (uint16_t v : {uint16_t(1), uint16_t(0x8180), uint16_t(1), static_cast<uint16_t>(records + 1), uint16_t(0),
                     uint16_t(0)})
    put16(d, v);
  d.insert(d.end(), {1, 'a', 0});
  put16(d, dns::type_a);
  put16(d, dns::class_in);
  put_ptr(d, 12);
  put16(d, 99);
  put16(d, dns::class_in);
  put32(d, 1);
  put16(d, static_cast<uint16_t>(data.size()));
  d.insert(d.end(), data.begin(), data.end());
  const size_t owner = how == naming::chained ? chain_at + 2 * (links - 1) : how == naming::plain ? 12 : chain_at;
  for (size_t i = 0; i < records; ++i) {
    put_ptr(d, owner);
    put16(d, 99);
    put16(d, dns::class_in);
    put32(d, 1);
    put16(d, 0);
  }
  return d;
}

// Microseconds per decode, best of 20; `refused` tells whether the decoder refused it.
double decode_us(const bytes& d, bool& refused) {
  double best = 1e18;
  for (int i = 0; i < 20; ++i) {
    auto start = clock_type::now();
    try {
      dns::message m = dns::message::decode(d.data(), d.size());
      refused = m.answers.empty();
    } catch (const dns::error&) {
      refused = true;
    }
    best = std::min(best, ms_since(start) * 1000);
  }
  return best;
}

void pointer_chain() {
  // The longest chain a pointer's 14 bits can reach, and the longest a name may follow.
  const size_t longest = (0x3fff - (12 + 3 + 4 + 12)) / 2 + 1;
  for (size_t links : {longest, size_t(127)}) {
    bytes chained = chain_datagram(links, naming::chained), plain = chain_datagram(links, naming::plain);
    bool chain_refused = false, plain_refused = false;
    double chain_us = decode_us(chained, chain_refused), plain_us = decode_us(plain, plain_refused);
    if (links == longest) std::printf("pointer chain/plain decode: %.2f\n", chain_us / plain_us);
    std::printf("  %zu bytes, chain of %zu pointers named by %zu records: %.0f us (%s), plain %.0f us (%s)\n",
                chained.size(), links, (chained.size() - 31 - 2 * links) / 12, chain_us,
                chain_refused ? "refused" : "decoded", plain_us, plain_refused ? "refused" : "decoded");
  }
  // What a sound datagram of names as long as they come costs, for the chain a name may follow.
  bytes long_names = chain_datagram(0, naming::long_name);
  bool refused = false;
  double us = decode_us(long_names, refused);
  std::printf("  %zu bytes, %zu records each named by one pointer to a 127-label name: %.0f us (%s)\n",
              long_names.size(), (long_names.size() - 31 - 255) / 12, us, refused ? "refused" : "decoded");
}

// Bytes the heap holds now.
double heap_mb() {
  struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd) / (1024.0 * 1024.0);
}

// Nanoseconds per call of f(k), over `count` calls with k drawn at random below `range` (as
// connections come: in no order a table's memory could be read ahead in).
template <typename F>
double ns_per_call(F f, uint32_t range, uint32_t count) {
  std::vector<uint32_t> keys(count);
  uint32_t x = 2463534242u;
  for (auto& k : keys) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    k = x % range;
  }
  auto start = clock_type::now();
  for (uint32_t k : keys) f(k);
  return ms_since(start) * 1e6 / count;
}

// Addresses aimed at one bucket of the standard hash, which hashes an address to itself: the
// multiples of the bucket count that a table reports once it holds them all.
void colliding_plain() {
  const uint32_t filled = 50000, per_answer = 4000, total = filled + per_answer;
  // The tables at that size, filled with other addresses, say their bucket count.
  uint32_t cache_buckets, rule_buckets;
  process_rule_config rc;
  rc.proxy_demain = {"*.example"};
  {
    dns_server probe;
    process_rule rule(rc);
    for (uint32_t k = 0; k < total; ++k) {
      probe.add_dns_cache("victim.example", htonl(0x0A000000u + k), 3600);
      rule.add_resolved_ip("victim.example", htonl(0x0A000000u + k));
    }
    cache_buckets = static_cast<uint32_t>(probe.addresses_shape("victim.example").buckets);
    rule_buckets = static_cast<uint32_t>(rule.resolved_shape(true).buckets);
  }
  struct result {
    double answer_ms, lookup_ns, rule_answer_ms, bypass_ns, cache_mb;
  };
  auto run = [&](bool colliding) {
    // The k-th address: the cache keeps it as given (network order), the rule in host order.
    auto cache_address = [&](uint32_t k) { return colliding ? (k + 1) * cache_buckets : htonl(0x0A000000u + k); };
    auto rule_address = [&](uint32_t k) { return colliding ? htonl((k + 1) * rule_buckets) : htonl(0x0A000000u + k); };
    result r{};
    double before = heap_mb();
    auto cache = std::make_unique<dns_server>();
    for (uint32_t k = 0; k < filled; ++k) cache->add_dns_cache("victim.example", cache_address(k), 3600);
    r.cache_mb = heap_mb() - before;
    // The records of one answer, as the engine adds them.
    auto start = clock_type::now();
    for (uint32_t k = 0; k < per_answer; ++k) cache->add_dns_cache("victim.example", cache_address(filled + k), 3600);
    r.answer_ms = ms_since(start);
    r.lookup_ns = ns_per_call(
        [&](uint32_t k) {
          uint32_t a = cache_address(k);
          volatile size_t n = cache->get_domain_by_ip(reinterpret_cast<const uint8_t*>(&a)).size();
          (void)n;
        },
        total, 20000);
    process_rule rule(rc);
    for (uint32_t k = 0; k < filled; ++k) rule.add_resolved_ip("victim.example", rule_address(k));
    start = clock_type::now();
    for (uint32_t k = 0; k < per_answer; ++k) rule.add_resolved_ip("victim.example", rule_address(filled + k));
    r.rule_answer_ms = ms_since(start);
    r.bypass_ns = ns_per_call([&](uint32_t k) { rule.is_bypass_addr(rule_address(k)); }, total, 20000);
    return r;
  };
  result c = run(true), p = run(false);
  std::printf("colliding/plain answer: %.2f\n", c.answer_ms / p.answer_ms);
  std::printf("  cache of %u entries for one name (%u buckets): answer of %u records %.2f ms colliding, %.2f ms "
              "plain; look-up %.0f ns colliding, %.0f ns plain; memory +%.1f MB colliding, +%.1f MB plain\n",
              filled, cache_buckets, per_answer, c.answer_ms, p.answer_ms, c.lookup_ns, p.lookup_ns, c.cache_mb,
              p.cache_mb);
  std::printf("  rule set of %u addresses (%u buckets): answer %.2f ms colliding, %.2f ms plain; bypass test %.0f ns "
              "colliding, %.0f ns plain\n",
              filled, rule_buckets, c.rule_answer_ms, p.rule_answer_ms, c.bypass_ns, p.bypass_ns);
}

void rule_addresses() {
  const uint32_t sent = 1000000;
  process_rule_config rc;
  rc.proxy_demain = {"*.example"};
  process_rule rule(rc);
  rule.add_resolved_ip("a.example", htonl(0x0A000000u));
  double decision_before = ns_per_call([&](uint32_t k) { rule.is_bypass_addr(htonl(0x0A000000u + k)); }, 16, 100000);
  double before = heap_mb();
  for (uint32_t i = 0; i < sent; ++i) rule.add_resolved_ip("a.example", htonl(0x0B000000u + i));
  double grown = heap_mb() - before;
  double decision_after =
      ns_per_call([&](uint32_t k) { rule.is_bypass_addr(htonl(0x0B000000u + k)); }, sent, 100000);
  std::printf("rule addresses after %u sent: %zu, cap %zu\n", sent, rule.resolved_shape(true).size,
              process_rule::kMaxResolvedAddresses);
  std::printf("  memory +%.1f MB; connection decision %.0f ns with one address, %.0f ns after them\n", grown,
              decision_before, decision_after);
}

// A started server manager (over the acceleration server stand-in) whose upstream DNS server is
// a loopback socket that never answers.
void waiting_queries() {
  const uint32_t asked = 100000;
  char tmpl[] = "/tmp/dns_cache_bench_XXXXXX";
  std::string root = mkdtemp(tmpl);
  setenv("KESTRUN_PLATFORM_ROOT", root.c_str(), 1);
  if (!ustd::net::iocp::iocp_init()) return (void)std::printf("waiting queries: no socket engine\n");
  int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in up{};
  up.sin_family = AF_INET;
  up.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof up;
  ::bind(silent, reinterpret_cast<sockaddr*>(&up), sizeof up);
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&up), &len);
  accel_sim::accel_server accel;
  if (!accel.start()) return (void)std::printf("waiting queries: no acceleration server stand-in\n");
  server_config sc;
  sc.tag = "default";
  sc.server_ip = "127.0.0.1";
  sc.server_port = accel.port();
  dns_config dc;
  dc.dns_server_ip = "127.0.0.1";
  dc.dns_server_port = ntohs(up.sin_port);
  server_mgr_timing t;
  t.dns_retry_ms = 20;
  t.max_waiting_dns = asked;  // every query is taken over, however fast they come
  auto mgr = std::make_shared<server_mgr>(t);
  if (!mgr->init({sc}, {}, dc)) return (void)std::printf("waiting queries: the server manager did not start\n");
  config_mgr::instance().set_server_mgr(mgr);
  config_mgr::instance().set_proxy_demian({});
  process_rule_config rc;
  rc.name = "bench";
  auto rule = std::make_shared<process_rule>(rc);
  sockaddr_in own{};
  own.sin_family = AF_INET;
  own.sin_addr.s_addr = inet_addr("192.0.2.53");
  own.sin_port = htons(53);
  uint8_t remote[nfapi::NF_MAX_ADDRESS_LENGTH] = {};
  nfapi::nf_sockaddr_from_native(reinterpret_cast<sockaddr*>(&own), remote);
  nfapi::capture::reset();
  double before = heap_mb();
  uint32_t taken = 0;
  for (uint32_t i = 0; i < asked; ++i) {
    dns::message q;
    q.id = static_cast<uint16_t>(i);
    q.flags = 0x0100;
    q.questions.push_back({"q" + std::to_string(i) + ".example", dns::type_a, dns::class_in});
    bytes b = q.encode();
    taken += mgr->process_dns(7, remote, reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size()), nullptr,
                              rule);
  }
  // Each query given up goes to the program's own server: one post each.
  const bool all_given_up = nfapi::capture::wait_udp(taken, 120000);
  nfapi::capture::reset();  // its records are no part of the engine's memory
  std::printf("waiting queries after %u given up: %zu\n", taken, mgr->pending_dns_total());
  std::printf("  memory +%.1f MB%s; names recorded for the rule: %zu, cap %zu\n", heap_mb() - before,
              all_given_up ? "" : " (not every query was passed on within 120 s)",
              config_mgr::instance().rule_domains("bench").size(), config_mgr::kMaxRuleDomains);
  config_mgr::instance().set_server_mgr(nullptr);
  mgr->uninit();
  mgr.reset();
  ustd::net::iocp::iocp_uninit();
  accel.stop();
  ::close(silent);
  std::filesystem::remove_all(root);
}

}  // namespace

int main() {
  log_instance().output_bits = 0;
  one_name_flood();
  insert_full_empty();
  pointer_chain();
  colliding_plain();
  rule_addresses();
  waiting_queries();
  return 0;
}
