// The DNS side: hosts and redirections, the answer cache on a fake clock, the reverse map,
// port redirections and web-proxy redirection; keys aimed at one hash bucket.
#include "dns_server.h"

#include <gtest/gtest.h>

#include "ustd/logger.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// The library log stays off (no day files) unless a test captures it.
const bool kQuietLog = [] {
  log_instance().output_bits = 0;
  return true;
}();

uint32_t net(const char* ip) {
  in_addr a{};
  inet_pton(AF_INET, ip, &a);
  return a.s_addr;
}
sockaddr_in v4(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = net(ip);
  return a;
}
std::string text(const sockaddr_in& a) {
  char buf[32];
  inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
}
const uint8_t* bytes(const uint32_t& a) { return reinterpret_cast<const uint8_t*>(&a); }

class DnsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dns.set_clock([this] { return now; });
    internet_cafe_mode = false;
  }
  void TearDown() override { internet_cafe_mode = false; }
  dns_config base() {
    dns_config c;
    c.dns_server_ip = "10.0.0.53";
    c.dns_server_port = 53;
    c.hosts = {{"Local.Example", "127.0.0.7"}};
    c.redirections = {{"web.example", "mirror.example"}};
    c.port_redirections = {{"10.0.0.1:80", "10.0.0.2:8080"},  {"10.0.0.3:8080", "10.0.0.4:80"},
                           {"1.2.3.4", "5.6.7.8:80"},         {"300.0.0.1:80", "1.1.1.1:80"},
                           {"10.0.0.5:70000", "1.1.1.1:80"},  {"10.0.0.6:443", "10.0.0.7:9443"}};
    c.http_port = 8081;
    c.https_port = 8443;
    c.nginx_domain = {"Shop.Example", "*.cdn.example"};
    return c;
  }
  dns_server dns;
  uint64_t now = 1000;
};

}  // namespace

TEST_F(DnsServerTest, HostsAndRedirectionsIgnoreCase) {
  ASSERT_TRUE(dns.init(base()));
  EXPECT_EQ(dns.get_host("local.example"), "127.0.0.7");
  EXPECT_EQ(dns.get_host("LOCAL.EXAMPLE"), "127.0.0.7");
  EXPECT_EQ(dns.get_host("other.example"), "");
  EXPECT_EQ(dns.get_redirection("WEB.example"), "mirror.example");
  const uint8_t* addr = dns.dns_addr();
  sockaddr_in a;
  std::memcpy(&a, addr, 16);
  EXPECT_EQ(a.sin_family, AF_INET);
  EXPECT_EQ(text(a), "10.0.0.53:53");
}

TEST_F(DnsServerTest, CacheExpiryOnFakeClock) {
  dns.init(base());
  uint32_t got = 0;
  dns.add_dns_cache("a.example", net("1.1.1.1"), 0);
  EXPECT_TRUE(dns.get_dns_cache("a.example", got));  // ttl 0: valid within the same second
  EXPECT_EQ(got, net("1.1.1.1"));
  now += 1;
  EXPECT_FALSE(dns.get_dns_cache("a.example", got));
  uint32_t one = net("1.1.1.1");
  EXPECT_EQ(dns.get_domain_by_ip(bytes(one)), "");  // removed with its entry

  // Two answers: the older valid one is returned; when it expires the next one is.
  dns.add_dns_cache("b.example", net("2.2.2.2"), 10);
  dns.add_dns_cache("B.example", net("3.3.3.3"), 100);
  EXPECT_TRUE(dns.get_dns_cache("b.EXAMPLE", got));
  EXPECT_EQ(got, net("2.2.2.2"));
  now += 11;
  EXPECT_TRUE(dns.get_dns_cache("b.example", got));
  EXPECT_EQ(got, net("3.3.3.3"));
  EXPECT_EQ(dns.cache_size(), 1u);
}

TEST_F(DnsServerTest, SamePairRefreshesInsteadOfDuplicating) {
  dns.init(base());
  dns.add_dns_cache("c.example", net("4.4.4.4"), 5);
  now += 4;
  dns.add_dns_cache("c.example", net("4.4.4.4"), 5);
  EXPECT_EQ(dns.cache_size(), 1u);
  now += 4;  // past the first expiry, within the refreshed one
  uint32_t got = 0;
  EXPECT_TRUE(dns.get_dns_cache("c.example", got));
}

TEST_F(DnsServerTest, ReverseMapFollowsLatestAnswer) {
  dns.init(base());
  uint32_t a = net("5.5.5.5");
  dns.add_dns_cache("first.example", a, 60);
  dns.add_dns_cache("web.example", a, 60);
  EXPECT_EQ(dns.get_domain_by_ip(bytes(a)), "web.example");
  std::string domain, redirection;
  EXPECT_TRUE(dns.get_redirection_by_ip(bytes(a), domain, redirection));
  EXPECT_EQ(redirection, "mirror.example");
  uint32_t b = net("6.6.6.6");
  dns.add_dns_cache("plain.example", b, 60);
  redirection.clear();
  EXPECT_FALSE(dns.get_redirection_by_ip(bytes(b), domain, redirection));
  EXPECT_EQ(domain, "plain.example");  // filled even without a redirection
  uint32_t unknown = net("7.7.7.7");
  EXPECT_FALSE(dns.get_redirection_by_ip(bytes(unknown), domain, redirection));
  // The expired entry of the first domain does not erase the address of the newer domain.
  now += 61;
  uint32_t got;
  EXPECT_FALSE(dns.get_dns_cache("first.example", got));
  EXPECT_EQ(dns.get_domain_by_ip(bytes(a)), "web.example");
}

// An address held by two names: when one name's entry goes (by expiry, or as the oldest entry
// of a full cache), the address maps back to the other name; once both went, to none.
TEST_F(DnsServerTest, ReverseMapNamesTheOtherHolderWhenOneEntryGoes) {
  const uint32_t a = net("5.5.5.5");
  for (bool by_eviction : {false, true}) {
    SCOPED_TRACE(by_eviction ? "dropped from a full cache" : "expired");
    dns_server cache;
    cache.set_clock([this] { return now; });
    cache.init(base());
    cache.add_dns_cache("x.example", a, 10);
    cache.add_dns_cache("y.example", a, 100);
    cache.add_dns_cache("x.example", a, 10);  // x answered last
    EXPECT_EQ(cache.get_domain_by_ip(bytes(a)), "x.example");
    uint32_t got = 0;
    const uint64_t start = now;
    if (by_eviction) {
      // x's entry is the oldest: the first insert past the cap drops it.
      for (uint32_t i = 0; cache.cache_size() < dns_server::kMaxCacheEntries; ++i)
        cache.add_dns_cache("fill" + std::to_string(i) + ".example", htonl(0x0B000000u + i), 3600);
      cache.add_dns_cache("one.more.example", net("9.9.9.9"), 3600);
    } else {
      now += 11;
      EXPECT_FALSE(cache.get_dns_cache("x.example", got));
    }
    EXPECT_FALSE(cache.get_dns_cache("x.example", got));
    EXPECT_EQ(cache.get_domain_by_ip(bytes(a)), "y.example");
    now = start + 101;
    EXPECT_FALSE(cache.get_dns_cache("y.example", got));
    EXPECT_EQ(cache.get_domain_by_ip(bytes(a)), "");
    now = start;
  }
}

// Keys aimed at one bucket of the standard hash: an IPv4 address hashes to itself there, so the
// multiples of the bucket count a table reports all meet in its first bucket; names are found by
// search. Against the cache they must spread as plain keys do: the fullest bucket of the name's
// address map, of the reverse map and of the names table stays about as short.

// Adds sequential addresses (or names) in steps until the table has room for `room` more
// without growing; returns its shape then.
template <typename Add, typename Shape>
table_shape fill_until_room(size_t room, Add add, Shape shape) {
  uint32_t i = 0;
  for (;;) {
    for (uint32_t end = i + 500; i < end; ++i) add(i);
    table_shape s = shape();
    if (s.buckets >= s.size + room) return s;
  }
}

TEST_F(DnsServerTest, AddressesAimedAtOneBucketSpreadLikeSequentialOnes) {
  dns.init(base());
  const char* name = "victim.example";
  const size_t kAimed = 3000;
  table_shape plain = fill_until_room(kAimed, [&](uint32_t i) { dns.add_dns_cache(name, htonl(0x0A000000u + i), 3600); },
                                      [&] { return dns.addresses_shape(name); });
  table_shape plain_reverse = dns.reverse_shape();
  ASSERT_EQ(plain_reverse.buckets, plain.buckets);  // both grew with the same inserts
  for (uint32_t k = 1; k <= kAimed; ++k) dns.add_dns_cache(name, static_cast<uint32_t>(k * plain.buckets), 3600);
  table_shape aimed = dns.addresses_shape(name), aimed_reverse = dns.reverse_shape();
  ASSERT_EQ(aimed.buckets, plain.buckets) << "the aimed addresses made the table grow";
  EXPECT_EQ(aimed.size, plain.size + kAimed);
  EXPECT_LE(aimed.longest, 2 * plain.longest + 8);
  EXPECT_LE(aimed_reverse.longest, 2 * plain_reverse.longest + 8);
  uint32_t last = static_cast<uint32_t>(kAimed * plain.buckets);
  EXPECT_EQ(dns.get_domain_by_ip(bytes(last)), name);
}

TEST_F(DnsServerTest, NamesAimedAtOneBucketSpreadLikeOtherNames) {
  dns.init(base());
  const size_t kAimed = 500;
  table_shape plain = fill_until_room(
      kAimed, [&](uint32_t i) { dns.add_dns_cache("n" + std::to_string(i) + ".example", htonl(0x0A000000u + i), 3600); },
      [&] { return dns.names_shape(); });
  std::vector<std::string> aimed_names;
  for (uint32_t j = 0; aimed_names.size() < kAimed; ++j) {
    std::string candidate = "a" + std::to_string(j) + ".example";
    if (std::hash<std::string>{}(candidate) % plain.buckets == 0) aimed_names.push_back(candidate);
  }
  for (size_t k = 0; k < aimed_names.size(); ++k)
    dns.add_dns_cache(aimed_names[k], htonl(0x0C000000u + static_cast<uint32_t>(k)), 3600);
  table_shape aimed = dns.names_shape();
  ASSERT_EQ(aimed.buckets, plain.buckets) << "the aimed names made the table grow";
  EXPECT_EQ(aimed.size, plain.size + kAimed);
  EXPECT_LE(aimed.longest, 2 * plain.longest + 8);
}

TEST_F(DnsServerTest, RedirectToNginxTable) {
  dns.init(base());
  dns.add_dns_cache("SHOP.example", net("20.0.0.1"), 60);
  dns.add_dns_cache("img.cdn.example", net("20.0.0.2"), 60);
  struct row {
    const char* name;
    sockaddr_in dest;
    bool redirected;
    const char* after;
  } rows[] = {
      {"port redirection 80", v4("10.0.0.1", 80), true, "10.0.0.2:8080"},
      {"port redirection keyed on 8080", v4("10.0.0.3", 8080), false, "10.0.0.3:8080"},
      {"port redirection 443", v4("10.0.0.6", 443), true, "10.0.0.7:9443"},
      {"address without port skipped", v4("1.2.3.4", 80), false, "1.2.3.4:80"},
      {"octet over 255 skipped", v4("44.0.0.1", 80), false, "44.0.0.1:80"},
      {"domain equal ignoring case, 443", v4("20.0.0.1", 443), true, "127.0.0.1:8443"},
      {"domain pattern, 80", v4("20.0.0.2", 80), true, "127.0.0.1:8081"},
      {"domain, other port", v4("20.0.0.2", 8080), false, "20.0.0.2:8080"},
      {"never seen address", v4("20.0.0.9", 443), false, "20.0.0.9:443"},
  };
  for (auto r : rows) {
    EXPECT_EQ(dns.redirect_to_nginx(reinterpret_cast<sockaddr*>(&r.dest)), r.redirected) << r.name;
    EXPECT_EQ(text(r.dest), r.after) << r.name;
  }
  EXPECT_FALSE(dns.redirect_to_nginx(nullptr));
  sockaddr_in6 six{};
  six.sin6_family = AF_INET6;
  EXPECT_FALSE(dns.redirect_to_nginx(reinterpret_cast<sockaddr*>(&six)));
}

TEST_F(DnsServerTest, NginxPortsZeroAndCafeModeDisable) {
  dns.init(base());
  dns.add_dns_cache("shop.example", net("20.0.0.1"), 60);
  dns.set_nginx_ports(8081, 0);
  auto d = v4("20.0.0.1", 443);
  EXPECT_FALSE(dns.redirect_to_nginx(reinterpret_cast<sockaddr*>(&d)));
  auto p = v4("10.0.0.1", 80);
  internet_cafe_mode = true;
  EXPECT_FALSE(dns.redirect_to_nginx(reinterpret_cast<sockaddr*>(&p)));
  internet_cafe_mode = false;
  dns.set_nginx_ports(0, 8443);
  EXPECT_FALSE(dns.redirect_to_nginx(reinterpret_cast<sockaddr*>(&p)));
  dns.set_nginx_ports(8081, 8443);
  dns.clear_nginx_domain();
  EXPECT_FALSE(dns.redirect_to_nginx(reinterpret_cast<sockaddr*>(&d)));
  EXPECT_EQ(text(d), "20.0.0.1:443");
}

TEST_F(DnsServerTest, UnintEmptiesCacheAndPortRedirections) {
  dns.init(base());
  dns.add_dns_cache("a.example", net("1.1.1.1"), 60);
  dns.unint();
  uint32_t got;
  EXPECT_FALSE(dns.get_dns_cache("a.example", got));
  uint32_t a = net("1.1.1.1");
  EXPECT_EQ(dns.get_domain_by_ip(bytes(a)), "");
  auto p = v4("10.0.0.1", 80);
  EXPECT_FALSE(dns.redirect_to_nginx(reinterpret_cast<sockaddr*>(&p)));
}

TEST_F(DnsServerTest, CacheSizeIsCapped) {
  dns.init(base());
  for (uint32_t i = 0; i < dns_server::kMaxCacheEntries + 100; ++i)
    dns.add_dns_cache("d" + std::to_string(i) + ".example", htonl(0x0B000000u + i), 3600);
  EXPECT_LE(dns.cache_size(), dns_server::kMaxCacheEntries);
  uint32_t got;
  EXPECT_FALSE(dns.get_dns_cache("d0.example", got));  // the oldest went first
  EXPECT_TRUE(dns.get_dns_cache(("d" + std::to_string(dns_server::kMaxCacheEntries + 99) + ".example").c_str(), got));
}

// Floods of answers against a cache on the fake clock. A prefill of distinct names (p<i>, address
// 11.0.0.0 + i; TTL 1 from `short_from` on, 3600 before), `advance` seconds, then `inserts`
// addresses (12.0.0.0 + i, TTL 3600) spread over `domains` names f<i % domains>. After every
// insert the cache holds at most its cap, and the insert looked at no more than two entries
// however full the cache and however long its name's list. Then the probes: what a name answers
// and which name an address maps back to.
constexpr uint32_t kCap = dns_server::kMaxCacheEntries;
constexpr uint32_t kPrefill = 0x0B000000, kFlood = 0x0C000000;

struct flood_row {
  const char* what;
  uint32_t prefill, short_from, advance;
  uint32_t domains, inserts;
  std::vector<std::pair<std::string, uint32_t>> answers;   // name -> address (host order), 0: none
  std::vector<std::pair<uint32_t, std::string>> reverse;  // address (host order) -> name, "": none
};

std::string prefilled(uint32_t i) { return "p" + std::to_string(i) + ".example"; }
std::string flooded(uint32_t i) { return "f" + std::to_string(i) + ".example"; }

void PrintTo(const flood_row& row, std::ostream* os) { *os << row.what; }

class DnsCacheFlood : public DnsServerTest, public ::testing::WithParamInterface<flood_row> {};

TEST_P(DnsCacheFlood, CapAndWorkPerInsertHoldAndNewestAddressesStay) {
  const flood_row& row = GetParam();
  dns.init(base());
  for (uint32_t i = 0; i < row.prefill; ++i)
    dns.add_dns_cache(prefilled(i), htonl(kPrefill + i), i < row.short_from ? 3600 : 1);
  now += row.advance;
  auto flood_name = [&](uint32_t i) { return flooded(i % row.domains); };
  for (uint32_t i = 0; i < row.inserts; ++i) {
    uint64_t before = dns.entries_visited();
    dns.add_dns_cache(flood_name(i), htonl(kFlood + i), 3600);
    ASSERT_LE(dns.cache_size(), kCap) << "insert " << i;
    ASSERT_LE(dns.entries_visited() - before, 2u) << "insert " << i;
  }
  // The same pair again, at the end of its name's list: a refresh, found without a walk.
  const std::string last = flood_name(row.inserts - 1);
  uint64_t before = dns.entries_visited();
  size_t size = dns.cache_size();
  dns.add_dns_cache(last, htonl(kFlood + row.inserts - 1), 3600);
  EXPECT_LE(dns.entries_visited() - before, 2u);
  EXPECT_EQ(dns.cache_size(), size);

  for (const auto& [name, want] : row.answers) {
    uint32_t got = 0;
    EXPECT_EQ(dns.get_dns_cache(name.c_str(), got), want != 0) << name;
    if (want) {
      EXPECT_EQ(ntohl(got), want) << name;
    }
  }
  for (const auto& [address, want] : row.reverse) {
    uint32_t a = htonl(address);
    EXPECT_EQ(dns.get_domain_by_ip(bytes(a)), want) << std::hex << address;
  }
  // Expiry still holds: past the TTL the newest name answers nothing and its address maps back
  // to no name.
  now += 3601;
  uint32_t got = 0;
  EXPECT_FALSE(dns.get_dns_cache(last.c_str(), got));
  uint32_t newest = htonl(kFlood + row.inserts - 1);
  EXPECT_EQ(dns.get_domain_by_ip(bytes(newest)), "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, DnsCacheFlood,
    ::testing::Values(
        // Its own oldest addresses go: the name answers the oldest of its newest kCap.
        flood_row{"one name twice the cap", 0, 0, 0, 1, 2 * kCap,
                  {{flooded(0), kFlood + kCap}},
                  {{kFlood, ""},
                   {kFlood + kCap - 1, ""},
                   {kFlood + kCap, flooded(0)},
                   {kFlood + 2 * kCap - 1, flooded(0)}}},
        flood_row{"distinct names past the cap", 0, 0, 0, kCap + 1000, kCap + 1000,
                  {{flooded(0), 0},
                   {flooded(999), 0},
                   {flooded(1000), kFlood + 1000},
                   {flooded(kCap + 999), kFlood + kCap + 999}},
                  {{kFlood + 999, ""}, {kFlood + 1000, flooded(1000)}}},
        // The flood drops the oldest names, not its own addresses while other names are older.
        flood_row{"one name into a cache full of names", kCap, kCap, 0, 1, kCap / 2,
                  {{prefilled(0), 0},
                   {prefilled(kCap / 2 - 1), 0},
                   {prefilled(kCap / 2), kPrefill + kCap / 2},
                   {flooded(0), kFlood}},
                  {{kPrefill + kCap / 2 - 1, ""}, {kPrefill + kCap / 2, prefilled(kCap / 2)}, {kFlood, flooded(0)}}},
        // Expired entries go before older valid ones.
        flood_row{"expired names go first", kCap, kCap / 2, 2, 1, kCap / 2,
                  {{prefilled(0), kPrefill},
                   {prefilled(kCap / 2 - 1), kPrefill + kCap / 2 - 1},
                   {prefilled(kCap / 2), 0},
                   {flooded(0), kFlood}},
                  {{kPrefill, prefilled(0)}, {kPrefill + kCap / 2, ""}, {kPrefill + kCap - 1, ""}}}),
    [](const auto& info) {
      std::string n = info.param.what;
      for (char& c : n)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

TEST_F(DnsServerTest, FourWritersFourReaders) {
  dns.init(base());
  std::vector<std::thread> threads;
  std::atomic<bool> stop{false};
  for (int w = 0; w < 4; ++w)
    threads.emplace_back([&, w] {
      for (uint32_t i = 0; i < 3000; ++i)
        dns.add_dns_cache("w" + std::to_string(w) + ".example", htonl(0x0C000000u | (w << 16) | (i % 50)), 60);
    });
  for (int r = 0; r < 4; ++r)
    threads.emplace_back([&, r] {
      uint32_t got;
      while (!stop.load()) {
        dns.get_dns_cache(("w" + std::to_string(r) + ".example").c_str(), got);
        uint32_t a = htonl(0x0C000000u | (r << 16));
        dns.get_domain_by_ip(bytes(a));
        auto d = v4("12.0.0.0", 443);
        dns.redirect_to_nginx(reinterpret_cast<sockaddr*>(&d));
      }
    });
  for (int w = 0; w < 4; ++w) threads[w].join();
  stop = true;
  for (size_t i = 4; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(dns.cache_size(), 200u);  // 4 domains x 50 addresses, refreshed not duplicated
  uint32_t a = htonl(0x0C010007u);
  EXPECT_EQ(dns.get_domain_by_ip(bytes(a)), "w1.example");
}
