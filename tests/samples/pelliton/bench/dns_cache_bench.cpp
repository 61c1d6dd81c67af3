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
//
//   scripts/build build/release '' dns_cache_bench && build/release/bin/dns_cache_bench
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "dns/message.h"
#include "dns_server.h"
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

}  // namespace

int main() {
  log_instance().output_bits = 0;
  one_name_flood();
  insert_full_empty();
  pointer_chain();
  return 0;
}
