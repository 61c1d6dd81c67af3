// Pattern matching, prefixes, routers, process rules (their bounded address sets) and the
// configuration manager's domain test and record of names asked.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <thread>

#include "config.h"
#include "process_rule.h"
#include "router.h"
#include "utils.h"
#include "ustd/logger.h"
#include "wait_until.h"

namespace {

// The library log stays off (no day files) unless a test captures it.
const bool kQuietLog = [] {
  log_instance().output_bits = 0;
  return true;
}();

sockaddr_in v4(const char* ip, uint16_t port = 80) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}
uint32_t net(const char* ip) {
  in_addr a{};
  inet_pton(AF_INET, ip, &a);
  return a.s_addr;
}

}  // namespace

TEST(WildcardMatch, Table) {
  struct row {
    const char* pattern;
    const char* text;
    bool match;
  } rows[] = {
      {"*.EXE", "game.exe", true},     {"g?me.exe", "game.exe", true},   {"[^a-f]ame.exe", "game.exe", true},
      {"[^g]ame.exe", "game.exe", false}, {"[f-a]ame", "bame", true},   {"[a-c]ame", "game", false},
      {"", "", true},                  {"", "x", false},                 {"*", "", true},
      {"*", "anything", true},         {"a*b*c", "aXXbYYc", true},       {"a*b*c", "aXXbYY", false},
      {"*.example", "www.EXAMPLE", true}, {"*.example", "example", false}, {"\\*x", "*x", true},
      {"\\*x", "ax", false},           {"[\\]]", "]", true},             {"ab", "abc", false},
      {"abc", "ab", false},            {"?", "", false},                 {"a**", "a", true},
      {"[abc", "b", true},             {"\\", "\\", true},
  };
  for (const auto& r : rows)
    EXPECT_EQ(wildcard_match(r.pattern, std::strlen(r.pattern), r.text, std::strlen(r.text), 1), r.match)
        << r.pattern << " vs " << r.text;
  EXPECT_FALSE(wildcard_match("ABC", 3, "abc", 3, 0));
}

TEST(Ipv4Prefix, ParseTable) {
  struct row {
    const char* text;
    bool ok;
    unsigned bits;
  } rows[] = {
      {"10.0.0.0/8", true, 8},    {"0.0.0.0/0", true, 0},     {"1.2.3.4/32", true, 32}, {"1.2.3.4/33", false, 0},
      {"1.2.3.4/-1", false, 0},   {"1.2.3.4", false, 0},      {"1.2.3/8", false, 0},    {"256.1.1.1/8", false, 0},
      {"a.b.c.d/8", false, 0},    {"1.2.3.4/", false, 0},     {"1.2.3.4/8x", false, 0}, {"1.2.3.4.5/8", false, 0},
      {" 1.2.3.4/8", false, 0},   {"1.2.3.4/100", false, 0},
  };
  for (const auto& r : rows) {
    ipv4_prefix p;
    EXPECT_EQ(parse_ipv4_prefix(r.text, p), r.ok) << r.text;
    if (r.ok) {
      EXPECT_EQ(p.bits, r.bits) << r.text;
    }
  }
  ipv4_prefix all{0, 0}, one{0x01020304, 32}, net16{0xC0A80000, 16};
  EXPECT_TRUE(all.contains(0xFFFFFFFF));
  EXPECT_TRUE(one.contains(0x01020304));
  EXPECT_FALSE(one.contains(0x01020305));
  EXPECT_TRUE(net16.contains(0xC0A80505));
  EXPECT_FALSE(net16.contains(0xC0A90505));
}

TEST(Router, MatchTable) {
  auto make = [](std::vector<std::string> proto, std::string type, std::vector<std::string> proxy) {
    router r;
    EXPECT_TRUE(r.init(router_config{"tagA", std::move(proto), std::move(type), std::move(proxy)}));
    return r;
  };
  router ip_any = make({}, "ip", {"10.0.0.0/8"});
  router ip_tcp = make({"TCP"}, "ip", {"10.0.0.0/8"});
  router ip_udp = make({"udp"}, "ip", {"10.0.0.0/8"});
  router ip_caps = make({}, "IP", {"10.0.0.0/8"});
  router ip_bad = make({}, "ip", {"10.0.0.0", "nonsense/8", "0.0.0.0/40", "11.0.0.0/8"});
  router ip_all = make({}, "ip", {"0.0.0.0/0"});
  router dom = make({}, "domain", {"*.example"});
  router dom_empty = make({}, "domain", {});
  router other = make({}, "dns", {"*"});
  auto d = v4("10.1.2.3");
  auto e = v4("11.1.2.3");
  struct row {
    const char* name;
    const router& r;
    const sockaddr_in& dest;
    const char* domain;
    int kind;
    bool match;
  } rows[] = {
      {"ip any tcp", ip_any, d, nullptr, 0, true},      {"ip any udp", ip_any, d, nullptr, 1, true},
      {"ip any kind 2", ip_any, d, nullptr, 2, false},  {"ip tcp (caps) tcp", ip_tcp, d, nullptr, 0, true},
      {"ip tcp for udp", ip_tcp, d, nullptr, 1, false}, {"ip udp for tcp", ip_udp, d, nullptr, 0, false},
      {"ip outside", ip_any, e, nullptr, 0, false},     {"rule type IP", ip_caps, d, nullptr, 0, false},
      {"bad entries skipped", ip_bad, d, nullptr, 0, false}, {"good entry kept", ip_bad, e, nullptr, 0, true},
      {"/0 matches all", ip_all, e, nullptr, 0, true},  {"domain caps", dom, e, "WWW.EXAMPLE", 0, true},
      {"domain unknown", dom, e, nullptr, 0, false},    {"domain empty", dom, e, "", 0, false},
      {"domain other", dom, e, "example.org", 0, false}, {"empty proxy list", dom_empty, e, "a.example", 0, false},
      {"other type", other, e, "a.example", 0, false},
  };
  for (const auto& r : rows) EXPECT_EQ(r.r.match(&r.dest, r.domain, r.kind), r.match) << r.name;
}

TEST(ProcessRule, BypassTable) {
  process_rule_config base;
  base.name = "game";
  process_rule_config with_pass_ip = base;
  with_pass_ip.pass_ip = {"192.168.0.0/16", "bogus"};
  with_pass_ip.proxy_demain = {"*.game.example"};
  process_rule_config only_pass = base;
  only_pass.pass_demain = {"*.cdn.example"};
  process_rule_config none = base;

  process_rule a(with_pass_ip), b(only_pass), c(none);
  a.add_resolved_ip("login.GAME.example", net("1.1.1.1"));
  b.add_resolved_ip("img.cdn.example", net("2.2.2.2"));
  b.add_resolved_ip("login.game.example", net("3.3.3.3"));  // matches nothing of b

  EXPECT_TRUE(a.is_bypass_addr(net("192.168.5.5")));  // pass_ip first
  EXPECT_FALSE(a.is_bypass_addr(net("1.1.1.1")));     // resolved for proxy_demain
  EXPECT_TRUE(a.is_bypass_addr(net("8.8.8.8")));      // never resolved: bypass
  EXPECT_TRUE(b.is_bypass_addr(net("2.2.2.2")));
  EXPECT_FALSE(b.is_bypass_addr(net("3.3.3.3")));
  EXPECT_FALSE(c.is_bypass_addr(net("2.2.2.2")));
  auto sa = v4("192.168.1.1");
  EXPECT_TRUE(a.is_bypass_ip(&sa));

  EXPECT_TRUE(a.is_proxy_demain("x.game.example"));
  EXPECT_FALSE(a.is_proxy_demain("x.other"));
  EXPECT_FALSE(b.is_proxy_demain("a.cdn.example"));
  EXPECT_TRUE(b.is_proxy_demain("a.other"));
  EXPECT_TRUE(c.is_proxy_demain("anything"));
}

TEST(ProcessRule, ProtocolFlagsAreExactNames) {
  process_rule_config cfg;
  cfg.proxy_protocol = {"tcp"};
  process_rule t(cfg);
  EXPECT_TRUE(t.tcp);
  EXPECT_FALSE(t.udp);
  cfg.proxy_protocol = {"UDP"};
  process_rule u(cfg);
  EXPECT_FALSE(u.tcp);
  EXPECT_FALSE(u.udp);
  cfg.proxy_protocol = {};
  process_rule both(cfg);
  EXPECT_TRUE(both.tcp && both.udp);
}

TEST(ProcessRule, ConcurrentWritersAndReaders) {
  process_rule_config cfg;
  cfg.proxy_demain = {"*.game.example"};
  process_rule rule(cfg);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  std::atomic<int> reads{0};
  for (int r = 0; r < 4; ++r)
    threads.emplace_back([&] {
      while (!stop.load()) {
        rule.is_bypass_addr(htonl(0x0A000001u));
        reads.fetch_add(1);
      }
    });
  // The writers start once the readers read (on a busy machine the writers could otherwise be
  // done before any reader ran).
  EXPECT_TRUE(kestest::Eventually("a reader ran", [&] { return reads.load() > 0; }));
  for (int w = 0; w < 4; ++w)
    threads.emplace_back([&, w] {
      for (uint32_t i = 0; i < 2000; ++i) rule.add_resolved_ip("a.game.example", htonl(0x0A000000u | (w << 16) | i));
    });
  for (size_t w = 4; w < threads.size(); ++w) threads[w].join();
  stop = true;
  for (int r = 0; r < 4; ++r) threads[r].join();
  for (int w = 0; w < 4; ++w)
    for (uint32_t i = 0; i < 2000; i += 97) EXPECT_FALSE(rule.is_bypass_addr(htonl(0x0A000000u | (w << 16) | i)));
  EXPECT_GT(reads.load(), 0);
}

// Each of a rule's address sets keeps the addresses most recently answered, up to its cap: past
// it the oldest goes (and routes as never resolved), one answered again is learnt again, and an
// address answered again while held counts as new.
TEST(ProcessRule, ResolvedAddressesKeepTheNewestUpToTheCap) {
  constexpr uint32_t kCap = process_rule::kMaxResolvedAddresses, kBase = 0x0A000000u, kOver = 1000;
  struct row {
    const char* what;
    bool proxy;  // the proxy set (a resolved address is proxied) or the pass set (it bypasses)
  } rows[] = {{"proxy set", true}, {"pass set", false}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    process_rule_config cfg;
    (r.proxy ? cfg.proxy_demain : cfg.pass_demain) = {"*.game.example"};
    process_rule rule(cfg);
    auto learnt = [&](uint32_t i) { return rule.is_bypass_addr(htonl(kBase + i)) != r.proxy; };
    for (uint32_t i = 0; i < kCap + kOver; ++i) rule.add_resolved_ip("a.game.example", htonl(kBase + i));
    EXPECT_EQ(rule.resolved_shape(r.proxy).size, kCap);
    EXPECT_EQ(rule.resolved_shape(!r.proxy).size, 0u);
    EXPECT_FALSE(learnt(0));
    EXPECT_FALSE(learnt(kOver - 1));
    EXPECT_TRUE(learnt(kOver));
    EXPECT_TRUE(learnt(kCap + kOver - 1));
    // The oldest held address answered again stays; the next oldest goes for a dropped one that
    // comes back.
    rule.add_resolved_ip("b.game.example", htonl(kBase + kOver));
    rule.add_resolved_ip("b.game.example", htonl(kBase));
    EXPECT_TRUE(learnt(0));
    EXPECT_TRUE(learnt(kOver));
    EXPECT_FALSE(learnt(kOver + 1));
    EXPECT_EQ(rule.resolved_shape(r.proxy).size, kCap);
  }
}

// Addresses aimed at one bucket of the standard hash (an address hashes to itself there: the
// multiples of the bucket count the set reports) spread like sequential ones.
TEST(ProcessRule, AddressesAimedAtOneBucketSpreadLikeSequentialOnes) {
  process_rule_config cfg;
  cfg.proxy_demain = {"*.game.example"};
  process_rule rule(cfg);
  const size_t kAimed = 3000;
  uint32_t i = 0;
  table_shape plain;
  do {
    for (uint32_t end = i + 500; i < end; ++i) rule.add_resolved_ip("a.game.example", htonl(0x0A000000u + i));
    plain = rule.resolved_shape(true);
  } while (plain.buckets < plain.size + kAimed);
  for (uint32_t k = 1; k <= kAimed; ++k)  // the set keeps host order
    rule.add_resolved_ip("a.game.example", htonl(static_cast<uint32_t>(k * plain.buckets)));
  table_shape aimed = rule.resolved_shape(true);
  ASSERT_EQ(aimed.buckets, plain.buckets) << "the aimed addresses made the set grow";
  EXPECT_EQ(aimed.size, plain.size + kAimed);
  EXPECT_LE(aimed.longest, 2 * plain.longest + 8);
  EXPECT_FALSE(rule.is_bypass_addr(htonl(static_cast<uint32_t>(kAimed * plain.buckets))));
}

TEST(ConfigMgr, IsProxyDemainByTail) {
  auto& cfg = config_mgr::instance();
  cfg.set_proxy_demian({});
  EXPECT_TRUE(cfg.is_proxy_demain("anything.org"));
  cfg.set_proxy_demian({"", "example"});
  EXPECT_TRUE(cfg.is_proxy_demain(""));
  EXPECT_TRUE(cfg.is_proxy_demain("a.example"));
  EXPECT_TRUE(cfg.is_proxy_demain("aexample"));  // byte tail, not label boundary
  EXPECT_FALSE(cfg.is_proxy_demain("example.org"));
  EXPECT_FALSE(cfg.is_proxy_demain("ample"));
  cfg.set_proxy_demian({});
}

TEST(ConfigMgr, FlowBytesAndResolvedIpsReachRules) {
  auto& cfg = config_mgr::instance();
  int64_t before = cfg.get_flow_bytes();
  cfg.add_flow_bytes(100);
  cfg.add_flow_bytes(23);
  EXPECT_EQ(cfg.get_flow_bytes() - before, 123);
  process_rule_config rc;
  rc.proxy_demain = {"*.x.example"};
  auto rule = std::make_shared<process_rule>(rc);
  cfg.add_rule(rule);
  cfg.add_resolved_ip("a.x.example", net("4.4.4.4"));
  EXPECT_FALSE(rule->is_bypass_addr(net("4.4.4.4")));
  cfg.clear_rules();
  cfg.add_rule_domain("game", "b.example");
  cfg.add_rule_domain("game", "a.example");
  EXPECT_EQ(cfg.rule_domains("game"), (std::set<std::string>{"a.example", "b.example"}));
}

// The names asked under a rule (check_out_domain's record) keep the most recently asked, up to
// the cap: a program that asks ever new names does not grow it.
TEST(ConfigMgr, RuleDomainRecordKeepsTheNewestNames) {
  auto& cfg = config_mgr::instance();
  constexpr size_t kCap = config_mgr::kMaxRuleDomains;
  auto name = [](size_t i) { return "n" + std::to_string(i) + ".example"; };
  for (size_t i = 0; i < kCap + 100; ++i) cfg.add_rule_domain("asker", name(i));
  std::set<std::string> kept = cfg.rule_domains("asker");
  EXPECT_EQ(kept.size(), kCap);
  EXPECT_EQ(kept.count(name(99)), 0u);
  EXPECT_EQ(kept.count(name(100)), 1u);
  EXPECT_EQ(kept.count(name(kCap + 99)), 1u);
  cfg.add_rule_domain("asker", name(100));  // asked again: the newest
  cfg.add_rule_domain("asker", name(0));    // back, pushing out the next oldest
  kept = cfg.rule_domains("asker");
  EXPECT_EQ(kept.size(), kCap);
  EXPECT_EQ(kept.count(name(0)), 1u);
  EXPECT_EQ(kept.count(name(100)), 1u);
  EXPECT_EQ(kept.count(name(101)), 0u);
  EXPECT_NE(cfg.domain_record_json().find("\"n0.example\""), std::string::npos);
}

TEST(Router, InvalidPrefixIsLoggedAndSkipped) {
  log_instance().output_bits = 1;
  testing::internal::CaptureStdout();
  router r;
  EXPECT_TRUE(r.init(router_config{"t", {}, "ip", {"10.0.0.0", "1.2.3.4/40"}}));
  std::string out = testing::internal::GetCapturedStdout();
  log_instance().output_bits = 0;
  EXPECT_NE(out.find("[Warning]|router init erro ips:10.0.0.0"), std::string::npos) << out;
  EXPECT_NE(out.find("[Warning]|router init erro ips:1.2.3.4/40"), std::string::npos) << out;
  sockaddr_in any = v4("0.0.0.0");
  EXPECT_FALSE(r.match(&any, nullptr, 0));  // never read as 0.0.0.0/0
}
