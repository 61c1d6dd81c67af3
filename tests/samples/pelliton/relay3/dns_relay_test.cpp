// DNS processing through a started server manager: local answers, redirections, pass-through,
// relaying to the DNS responder stand-in over the direct socket, retries and time-out, blocked
// answers, and how a waiting query leaves the table. What reaches the process is read from the
// packet-filter capture.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "../relay_harness.h"
#include "dns/message.h"
#include "dns_responder.h"
#include "nf_capture.h"

namespace {

using bytes = std::vector<uint8_t>;

// With `udp_size`, the query advertises that UDP size in an EDNS0 OPT record.
bytes query(const std::string& name, uint16_t id, std::vector<uint16_t> types = {dns::type_a},
            uint16_t udp_size = 0) {
  dns::message q;
  q.id = id;
  q.flags = 0x0100;
  for (uint16_t t : types) q.questions.push_back({name, t, dns::class_in});
  if (udp_size) q.additionals.push_back({"", dns::type_opt, udp_size, 0, {}});
  return q.encode();
}

// An answer of one A record, TTL 30.
bytes a_answer(const std::string& name, const char* ip, uint16_t id = 0) {
  dns::message m;
  m.id = id;
  m.flags = 0x8180;
  m.questions.push_back({name, dns::type_a, dns::class_in});
  m.add_answer(dns::resource::a(name, 30, inet_addr(ip)));
  return m.encode();
}

std::string a_text(const dns::resource& r) {
  uint32_t a = 0;
  if (!r.a_address(a)) return "-";
  in_addr in{a};
  return inet_ntoa(in);
}

// The answers the process got on one endpoint.
std::vector<dns::message> received(uint64_t endpoint) {
  std::vector<dns::message> out;
  for (const auto& p : nfapi::capture::udp_posts())
    if (p.kind == nfapi::capture::udp_kind::receive && p.id == endpoint)
      out.push_back(dns::message::decode(p.data.data(), p.data.size()));
  return out;
}
std::vector<nfapi::capture::udp_post> sent_on(uint64_t endpoint) {
  std::vector<nfapi::capture::udp_post> out;
  for (const auto& p : nfapi::capture::udp_posts())
    if (p.kind == nfapi::capture::udp_kind::send && p.id == endpoint) out.push_back(p);
  return out;
}

class DnsRelay : public harness::engine_test {
 protected:
  void SetUp() override {
    engine_test::SetUp();
    if (HasFatalFailure()) return;
    nfapi::capture::reset();
    config_mgr::instance().set_proxy_demian({});
    dns_.add_a("game.example", "10.1.2.3", 90);
    dns_.add_cname("alias.example", "game.example");
    dns_.set_empty("blocked.example");
    ASSERT_TRUE(dns_.start());
    ASSERT_TRUE(accel_.start());
    // The process addressed some DNS server of its own; the engine never talks to it directly.
    sockaddr_in own{};
    own.sin_family = AF_INET;
    own.sin_addr.s_addr = inet_addr("192.0.2.53");
    own.sin_port = htons(53);
    ASSERT_TRUE(nfapi::nf_sockaddr_from_native(reinterpret_cast<sockaddr*>(&own), remote_));
  }
  void TearDown() override {
    engine_test::TearDown();
    accel_.stop();
    dns_.stop();
    nfapi::capture::reset();
  }
  bool start(uint32_t retry_ms = 1500, size_t max_waiting = server_mgr_timing{}.max_waiting_dns) {
    dns_config cfg;
    cfg.dns_server_ip = "127.0.0.1";
    cfg.dns_server_port = dns_.port();
    cfg.hosts = {{"hosts.example", "10.9.9.9"}};
    cfg.redirections = {{"old.example", "hosts.example"}, {"redir.example", "game.example"}};
    server_mgr_timing t = fast_timing();
    t.dns_retry_ms = retry_ms;
    t.max_waiting_dns = max_waiting;
    return start_mgr({server_for(accel_)}, {}, t, cfg) != nullptr;
  }
  bool ask(uint64_t endpoint, const bytes& q) {
    return mgr_->process_dns(endpoint, remote_, reinterpret_cast<const char*>(q.data()), static_cast<int>(q.size()),
                             nullptr, nullptr);
  }
  // An answer as a relay or direct socket hands it over.
  void answer_relayed(const bytes& a) {
    mgr_->process_dns_answer(reinterpret_cast<const char*>(a.data()), static_cast<int>(a.size()), 0, nullptr, nullptr);
  }

  dns_sim::dns_responder dns_;
  accel_sim::accel_server accel_;
  uint8_t remote_[nfapi::NF_MAX_ADDRESS_LENGTH] = {};
};

TEST_F(DnsRelay, HostsEntryAnsweredLocally) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(ask(5, query("Hosts.Example", 0x4242)));
  ASSERT_TRUE(nfapi::capture::wait_udp(1, 10000));
  auto got = received(5);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, 0x4242);
  EXPECT_TRUE(got[0].is_response());
  ASSERT_EQ(got[0].answers.size(), 1u);
  EXPECT_EQ(got[0].answers[0].name, "Hosts.Example");
  EXPECT_EQ(got[0].answers[0].ttl, 600u);
  EXPECT_EQ(a_text(got[0].answers[0]), "10.9.9.9");
  auto posts = nfapi::capture::udp_posts();
  EXPECT_EQ(std::memcmp(posts[0].remote, remote_, sizeof remote_), 0);
  EXPECT_EQ(dns_.queries(), 0);
  EXPECT_EQ(mgr_->get_dns_server()->cache_size(), 0u);  // local answers are not cached
  EXPECT_EQ(mgr_->pending_dns("hosts.example"), 0u);
}

TEST_F(DnsRelay, RedirectionToHostsEntryAnsweredUnderAskedName) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(ask(6, query("old.example", 7)));
  ASSERT_TRUE(nfapi::capture::wait_udp(1, 10000));
  auto got = received(6);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].questions[0].name, "old.example");
  EXPECT_EQ(got[0].answers[0].name, "old.example");
  EXPECT_EQ(a_text(got[0].answers[0]), "10.9.9.9");
  EXPECT_EQ(dns_.queries(), 0);
}

TEST_F(DnsRelay, NotTakenOver) {
  ASSERT_TRUE(start());
  EXPECT_FALSE(ask(7, query("game.example", 1, {dns::type_a, dns::type_aaaa})));  // A + AAAA: whole datagram passes
  EXPECT_FALSE(ask(7, query("game.example", 2, {dns::type_aaaa})));
  bytes broken = query("game.example", 3);
  broken.resize(broken.size() - 3);
  EXPECT_FALSE(ask(7, broken));
  config_mgr::instance().set_proxy_demian({"accelerated.example"});
  EXPECT_FALSE(ask(7, query("game.example", 4)));  // not a proxied name
  config_mgr::instance().set_proxy_demian({});
  EXPECT_TRUE(nfapi::capture::udp_posts().empty());
  EXPECT_EQ(dns_.queries(), 0);
}

TEST_F(DnsRelay, TwoQueriesOneNameEachAnsweredWithItsOwnId) {
  dns_.set_delay_ms(50);  // both are pending when the first answer comes back
  ASSERT_TRUE(start());
  ASSERT_TRUE(ask(21, query("game.example", 0x1111)));
  ASSERT_TRUE(ask(22, query("game.example", 0x2222)));
  ASSERT_TRUE(nfapi::capture::wait_udp(2, 10000));
  ASSERT_TRUE(harness::wait_for([&] { return dns_.queries() >= 2; }));
  auto a = received(21), b = received(22);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(a[0].id, 0x1111);
  EXPECT_EQ(b[0].id, 0x2222);
  ASSERT_EQ(a[0].answers.size(), 1u);
  EXPECT_EQ(a_text(a[0].answers[0]), "10.1.2.3");
  EXPECT_EQ(a[0].answers[0].ttl, 90u);
  // The answer taught the cache; nothing waits any more, and a late second answer adds nothing.
  uint32_t cached = 0;
  EXPECT_TRUE(mgr_->get_dns_server()->get_dns_cache("game.example", cached));
  EXPECT_EQ(mgr_->pending_dns("game.example"), 0u);
  EXPECT_FALSE(nfapi::capture::wait_udp(3, 150));
  // Now cached: the next query is answered without asking upstream.
  int before = dns_.queries();
  ASSERT_TRUE(ask(23, query("game.example", 0x3333)));
  ASSERT_TRUE(nfapi::capture::wait_udp(3, 10000));
  EXPECT_EQ(received(23).at(0).id, 0x3333);
  EXPECT_EQ(dns_.queries(), before);
}

TEST_F(DnsRelay, CnameAnswerFiledUnderAskedName) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(ask(30, query("alias.example", 5)));
  ASSERT_TRUE(nfapi::capture::wait_udp(1, 10000));
  auto got = received(30);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].answers.size(), 2u);
  EXPECT_EQ(got[0].answers[0].target(), "game.example");
  uint32_t cached = 0;
  ASSERT_TRUE(mgr_->get_dns_server()->get_dns_cache("alias.example", cached));
  EXPECT_EQ(cached, inet_addr("10.1.2.3"));
}

TEST_F(DnsRelay, SilentUpstreamRelaysTwiceThenPassesTheQueryOn) {
  dns_.set_silent_all(true);
  ASSERT_TRUE(start(/*retry_ms=*/40));
  bytes q = query("game.example", 0x0909);
  ASSERT_TRUE(ask(40, q));
  ASSERT_TRUE(nfapi::capture::wait_udp(1, 10000));
  auto sent = sent_on(40);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].data, q);  // the process's query, unchanged, to its own server
  EXPECT_EQ(std::memcmp(sent[0].remote, remote_, sizeof remote_), 0);
  EXPECT_EQ(dns_.queries("game.example"), 2);
  EXPECT_TRUE(received(40).empty());
  EXPECT_FALSE(nfapi::capture::wait_udp(2, 150));  // no fourth run
  EXPECT_EQ(dns_.queries(), 2);
}

TEST_F(DnsRelay, BlockedAnswerDoesNotAnswerWaitingQueries) {
  ASSERT_TRUE(start(/*retry_ms=*/40));
  ASSERT_TRUE(ask(50, query("blocked.example", 8)));
  // Both relayed answers are empty; the query is passed on after its third run.
  ASSERT_TRUE(nfapi::capture::wait_udp(1, 10000));
  EXPECT_TRUE(received(50).empty());
  EXPECT_EQ(sent_on(50).size(), 1u);
}

// Queries that no answer with records ends leave the waiting table once given up: two of one
// name in flight together (both passed on, the first too), and names the upstream answers with
// NXDOMAIN or with no records. An answer that comes later reaches the program still waiting for
// the name, and none of those that gave up.
TEST_F(DnsRelay, QueriesGivenUpLeaveTheTableAndALateAnswerReachesOnlyThoseStillWaiting) {
  dns_.set_silent("quiet.example");
  ASSERT_TRUE(start(/*retry_ms=*/500));
  const std::vector<std::pair<uint64_t, std::string>> given_up = {
      {101, "quiet.example"}, {102, "quiet.example"}, {103, "unknown.example"}, {104, "blocked.example"}};
  for (const auto& [endpoint, name] : given_up)
    ASSERT_TRUE(ask(endpoint, query(name, static_cast<uint16_t>(endpoint))));
  for (const auto& [endpoint, name] : given_up)
    EXPECT_TRUE(harness::wait_for([&] { return sent_on(endpoint).size() == 1; }, 20000)) << endpoint << " " << name;
  EXPECT_TRUE(harness::wait_for([&] { return mgr_->pending_dns_total() == 0; }, 20000))
      << mgr_->pending_dns_total() << " still waiting";

  const bytes late = a_answer("quiet.example", "10.5.5.5", 0x7777);
  // Answered well within the two retries after which this one too would give up.
  ASSERT_TRUE(ask(105, query("quiet.example", 105)));
  EXPECT_EQ(mgr_->pending_dns_total(), 1u);
  answer_relayed(late);
  auto got = received(105);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, 105);
  EXPECT_EQ(a_text(got[0].answers.at(0)), "10.5.5.5");
  for (const auto& [endpoint, name] : given_up) EXPECT_TRUE(received(endpoint).empty()) << endpoint;
  EXPECT_EQ(mgr_->pending_dns_total(), 0u);
}

// Past its cap the waiting table takes no query: the program's query passes unchanged, and is
// taken again once an answer made room.
TEST_F(DnsRelay, WaitingTableHasACap) {
  dns_.set_silent_all(true);
  ASSERT_TRUE(start(/*retry_ms=*/60000, /*max_waiting=*/3));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ask(110, query("n" + std::to_string(i) + ".example", 1)));
  EXPECT_FALSE(ask(111, query("n3.example", 2)));
  EXPECT_FALSE(ask(111, query("n0.example", 3)));
  EXPECT_EQ(mgr_->pending_dns_total(), 3u);
  answer_relayed(a_answer("n0.example", "10.6.6.6"));
  EXPECT_EQ(mgr_->pending_dns_total(), 2u);
  EXPECT_TRUE(ask(111, query("n3.example", 4)));
  EXPECT_EQ(mgr_->pending_dns_total(), 3u);
}

TEST_F(DnsRelay, RedirectedQueryGoesOutRenamedAndItsAnswerComesBackUnderTheAskedName) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(ask(60, query("redir.example", 0x6060)));
  ASSERT_TRUE(nfapi::capture::wait_udp(1, 10000));
  auto sent = sent_on(60);
  ASSERT_EQ(sent.size(), 1u);
  dns::message out = dns::message::decode(sent[0].data.data(), sent[0].data.size());
  EXPECT_EQ(out.questions[0].name, "game.example");
  EXPECT_EQ(dns_.queries(), 0);  // never relayed
  // The process's own server answers for the target; it arrives through the packet filter.
  dns::message answer = out;
  answer.set_response(true);
  answer.add_answer(dns::resource::a("game.example", 30, inet_addr("10.1.2.3")));
  bytes ab = answer.encode();
  mgr_->process_dns_answer(reinterpret_cast<const char*>(ab.data()), static_cast<int>(ab.size()), 60, remote_,
                           nullptr);
  auto got = received(60);
  ASSERT_EQ(got.size(), 1u);  // one answer, under the name the process asked
  EXPECT_EQ(got[0].id, 0x6060);
  EXPECT_EQ(got[0].questions[0].name, "redir.example");
  EXPECT_EQ(a_text(got[0].answers[0]), "10.1.2.3");
}

// A redirected query waits for the answer of the program's own DNS server, and leaves the
// waiting table however that ends: no answer within the time a relayed query is given, an
// answer without records (delivered as it came), or sends that keep failing (given up after
// its third run).
struct redirect_end_row {
  const char* what;
  bool own_server_answers_empty;
  bool sends_fail;
  uint32_t retry_ms;  // with the answer: long enough that only the answer can end it
};
void PrintTo(const redirect_end_row& row, std::ostream* os) { *os << row.what; }

class DnsRedirectEnds : public DnsRelay, public ::testing::WithParamInterface<redirect_end_row> {};

TEST_P(DnsRedirectEnds, QueryLeavesTheWaitingTable) {
  const redirect_end_row& row = GetParam();
  dns_.set_silent_all(true);
  ASSERT_TRUE(start(row.retry_ms));
  if (row.sends_fail) nfapi::capture::set_udp_send_status(nfapi::NF_STATUS_FAIL);
  ASSERT_TRUE(ask(120, query("redir.example", 0x1200)));
  EXPECT_EQ(mgr_->pending_dns("game.example"), 1u);
  if (row.own_server_answers_empty) {
    ASSERT_TRUE(harness::wait_for([&] { return sent_on(120).size() == 1; }, 20000));
    dns::message nx = dns::message::decode(sent_on(120)[0].data.data(), sent_on(120)[0].data.size());
    nx.flags = 0x8183;  // NXDOMAIN, no records
    bytes nb = nx.encode();
    mgr_->process_dns_answer(reinterpret_cast<const char*>(nb.data()), static_cast<int>(nb.size()), 120, remote_,
                             nullptr);
    EXPECT_EQ(mgr_->pending_dns_total(), 0u);
    auto got = received(120);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, 0x1200);
  }
  EXPECT_TRUE(harness::wait_for([&] { return mgr_->pending_dns_total() == 0; }, 20000))
      << mgr_->pending_dns_total() << " still waiting";
  if (row.sends_fail) {
    EXPECT_EQ(sent_on(120).size(), 3u);  // each run tried the program's own server
    EXPECT_TRUE(received(120).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Table, DnsRedirectEnds,
                         ::testing::Values(redirect_end_row{"OwnServerSilent", false, false, 100},
                                           redirect_end_row{"OwnServerAnswersWithoutRecords", true, false, 60000},
                                           redirect_end_row{"SendsFail", false, true, 100}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(DnsRelay, PassingAnswerIsDeliveredToItsEndpoint) {
  ASSERT_TRUE(start());
  // An answer nobody waits for, and one that does not decode: both reach their endpoint as given.
  dns::message m;
  m.id = 77;
  m.flags = 0x8180;
  m.questions.push_back({"other.example", dns::type_a, dns::class_in});
  m.add_answer(dns::resource::a("other.example", 5, inet_addr("10.0.0.7")));
  bytes ab = m.encode();
  mgr_->process_dns_answer(reinterpret_cast<const char*>(ab.data()), static_cast<int>(ab.size()), 70, remote_,
                           nullptr);
  const char junk[] = "\x00\x01\x80";
  mgr_->process_dns_answer(junk, 3, 71, remote_, nullptr);
  auto posts = nfapi::capture::udp_posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].id, 70u);
  EXPECT_EQ(dns::message::decode(posts[0].data.data(), posts[0].data.size()).id, 77);
  EXPECT_EQ(posts[1].id, 71u);
  EXPECT_EQ(posts[1].data, bytes(junk, junk + 3));
  uint32_t cached = 0;
  EXPECT_TRUE(mgr_->get_dns_server()->get_dns_cache("other.example", cached));
}

}  // namespace

namespace {

void put16(bytes& m, unsigned v) {
  m.push_back(static_cast<uint8_t>(v >> 8));
  m.push_back(static_cast<uint8_t>(v));
}

// An answer written here byte by byte (the codec under test plays no part): `a_records` A records
// 10.7.x.y for `name`, then `cnames` CNAME records whose targets all point (compressed) at one
// 250-byte name, which take ~262 bytes each once the pointers are expanded.
bytes wire_answer(const std::string& name, int a_records, int cnames) {
  bytes m;
  put16(m, 0xbeef);
  put16(m, 0x8180);
  put16(m, 1);
  put16(m, static_cast<unsigned>(a_records + cnames));
  put16(m, 0);
  put16(m, 0);
  size_t at = 0;
  while (at <= name.size()) {
    size_t dot = std::min(name.find('.', at), name.size());
    m.push_back(static_cast<uint8_t>(dot - at));
    m.insert(m.end(), name.begin() + static_cast<std::ptrdiff_t>(at), name.begin() + static_cast<std::ptrdiff_t>(dot));
    at = dot + 1;
  }
  m.push_back(0);
  put16(m, dns::type_a);
  put16(m, dns::class_in);
  auto record_head = [&](unsigned type, unsigned length) {
    put16(m, 0xc00c);  // owner: the question's name
    put16(m, type);
    put16(m, dns::class_in);
    put16(m, 0);
    put16(m, 300);
    put16(m, length);
  };
  for (int i = 0; i < a_records; ++i) {
    record_head(dns::type_a, 4);
    bytes a = {10, 7, static_cast<uint8_t>(i / 250), static_cast<uint8_t>(i % 250 + 1)};
    m.insert(m.end(), a.begin(), a.end());
  }
  size_t long_name = 0;
  for (int i = 0; i < cnames; ++i) {
    if (i == 0) {
      record_head(dns::type_cname, 251);
      long_name = m.size();
      for (int l = 0; l < 5; ++l) {
        m.push_back(49);
        m.insert(m.end(), 49, static_cast<uint8_t>('a' + l));
      }
      m.push_back(0);
    } else {
      record_head(dns::type_cname, 2);
      put16(m, 0xc000 | static_cast<unsigned>(long_name));
    }
  }
  return m;
}

// Answers beyond 2048 bytes for a waiting query that advertised the largest UDP size: passed on
// whole up to the largest datagram; one that would only grow past it once its compressed names
// are written out again goes with the records that fit and the TC bit. Either way the process
// gets it and the cache holds what it got.
TEST_F(DnsRelay, LargeAnswerReachesWaitingQueryWholeOrTruncated) {
  struct row {
    const char* name;
    int a_records, cnames;
    bool truncated;
  } rows[] = {
      {"wide.example", 300, 0, false},   // 4.8 kB
      {"deep.example", 5, 2000, true},   // 28 kB received, ~520 kB written out again
  };
  ASSERT_TRUE(start());
  uint64_t endpoint = 80;
  for (const row& w : rows) {
    SCOPED_TRACE(w.name);
    dns_.set_silent(w.name);  // only the answer given below comes
    size_t posts = nfapi::capture::udp_posts().size();
    ++endpoint;
    ASSERT_TRUE(ask(endpoint, query(w.name, static_cast<uint16_t>(0x4000 + endpoint), {dns::type_a}, 65535)));
    bytes answer = wire_answer(w.name, w.a_records, w.cnames);
    mgr_->process_dns_answer(reinterpret_cast<const char*>(answer.data()), static_cast<int>(answer.size()), 0,
                             nullptr, nullptr);
    ASSERT_TRUE(nfapi::capture::wait_udp(posts + 1, 10000));
    std::vector<nfapi::capture::udp_post> got;
    for (const auto& p : nfapi::capture::udp_posts())
      if (p.id == endpoint && p.kind == nfapi::capture::udp_kind::receive) got.push_back(p);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_LE(got[0].data.size(), 65507u);
    dns::message m = dns::message::decode(got[0].data.data(), got[0].data.size());
    EXPECT_EQ(m.id, 0x4000 + endpoint);
    EXPECT_EQ((m.flags & 0x0200) != 0, w.truncated);
    if (w.truncated) {
      EXPECT_GT(m.answers.size(), static_cast<size_t>(w.a_records));
      EXPECT_LT(m.answers.size(), static_cast<size_t>(w.a_records + w.cnames));
    } else {
      EXPECT_EQ(m.answers.size(), static_cast<size_t>(w.a_records));
    }
    ASSERT_GE(m.answers.size(), static_cast<size_t>(w.a_records));
    EXPECT_EQ(a_text(m.answers[0]), "10.7.0.1");
    EXPECT_EQ(a_text(m.answers[static_cast<size_t>(w.a_records) - 1]),
              "10.7." + std::to_string((w.a_records - 1) / 250) + "." + std::to_string((w.a_records - 1) % 250 + 1));
    uint32_t cached = 0;
    ASSERT_TRUE(mgr_->get_dns_server()->get_dns_cache(w.name, cached));
    EXPECT_EQ(cached, inet_addr("10.7.0.1"));
    EXPECT_EQ(mgr_->pending_dns(w.name), 0u);
  }
  // An endpoint that waits for nothing gets such an answer as it came, not cut.
  bytes deep = wire_answer("deep.example", 5, 2000);
  mgr_->process_dns_answer(reinterpret_cast<const char*>(deep.data()), static_cast<int>(deep.size()), 99, remote_,
                           nullptr);
  std::vector<bytes> passed;
  for (const auto& p : nfapi::capture::udp_posts())
    if (p.id == 99) passed.push_back(p.data);
  ASSERT_EQ(passed.size(), 1u);
  EXPECT_EQ(passed[0], deep);
}

// One answer for processes that asked the same name advertising different UDP sizes: each gets it
// cut to its own size (512 bytes without an OPT record), whole records only, the header's counts
// saying how many, TC set, and the answer's OPT record only where it asked with one, kept although
// records went.
TEST_F(DnsRelay, OneAnswerReachesEachWaitingQueryWithinTheSizeItAdvertised) {
  struct row {
    uint64_t endpoint;
    uint16_t udp_size;  // 0: no OPT record
    size_t limit;       // the longest answer it takes
    bool truncated;
  } rows[] = {{91, 0, 512, true}, {92, 200, 512, true}, {93, 1232, 1232, true}, {94, 4096, 4096, true},
              {95, 65535, 65507, false}};
  const std::string name = "shared.example";
  ASSERT_TRUE(start());
  dns_.set_silent(name);  // only the answer given below comes
  for (const row& w : rows)
    ASSERT_TRUE(ask(w.endpoint, query(name, static_cast<uint16_t>(0x5000 + w.endpoint), {dns::type_a}, w.udp_size)));
  ASSERT_TRUE(harness::wait_for([&] { return mgr_->pending_dns(name) == std::size(rows); }));
  // 300 A records (4.8 kB), then the server's OPT record.
  bytes answer = wire_answer(name, 300, 0);
  const uint8_t opt[] = {0, 0, dns::type_opt, 0x10, 0x00, 0, 0, 0, 0, 0, 0};
  answer.insert(answer.end(), opt, opt + sizeof opt);
  answer[11] = 1;  // ARCOUNT
  size_t posts = nfapi::capture::udp_posts().size();
  mgr_->process_dns_answer(reinterpret_cast<const char*>(answer.data()), static_cast<int>(answer.size()), 0, nullptr,
                           nullptr);
  ASSERT_TRUE(nfapi::capture::wait_udp(posts + std::size(rows), 10000));
  for (const row& w : rows) {
    SCOPED_TRACE("udp size " + std::to_string(w.udp_size));
    std::vector<nfapi::capture::udp_post> got;
    for (const auto& p : nfapi::capture::udp_posts())
      if (p.id == w.endpoint && p.kind == nfapi::capture::udp_kind::receive) got.push_back(p);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_LE(got[0].data.size(), w.limit);
    // decode reads the records the header counts: a count beyond the bytes fails it.
    dns::message m = dns::message::decode(got[0].data.data(), got[0].data.size());
    EXPECT_EQ(m.encode().size(), got[0].data.size()) << "bytes after the counted records";
    EXPECT_EQ(m.id, 0x5000 + w.endpoint);
    EXPECT_EQ((m.flags & 0x0200) != 0, w.truncated);
    // As many records as fit: 16 bytes each behind the header and question, with the OPT record.
    const size_t fixed = 12 + name.size() + 2 + 4 + (w.udp_size ? sizeof opt : 0);
    EXPECT_EQ(m.answers.size(), w.truncated ? (w.limit - fixed) / 16 : 300u);
    ASSERT_FALSE(m.answers.empty());
    EXPECT_EQ(a_text(m.answers.front()), "10.7.0.1");
    const size_t last = m.answers.size() - 1;
    EXPECT_EQ(a_text(m.answers.back()), "10.7." + std::to_string(last / 250) + "." + std::to_string(last % 250 + 1));
    size_t opts = 0;
    for (const auto& rr : m.additionals) opts += rr.type == dns::type_opt;
    EXPECT_EQ(m.additionals.size(), opts);
    EXPECT_EQ(opts, w.udp_size ? 1u : 0u);
  }
}

}  // namespace
