// The DNS responder stand-in over real loopback UDP and TCP, in-process and as a program.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "dns/message.h"
#include "dns_responder.h"
#include "wait_until.h"

extern char** environ;

namespace {

// One client socket asking the responder; replies decoded with the codec.
class client {
 public:
  explicit client(uint16_t port) {
    m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    ::connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  ~client() { ::close(m_fd); }

  // udp_size: the size advertised in an EDNS0 OPT record; 0 sends none.
  void ask(const std::string& name, uint16_t id, uint16_t type = dns::type_a, uint16_t udp_size = 0) {
    dns::message q;
    q.id = id;
    q.flags = 0x0100;
    q.questions.push_back({name, type, dns::class_in});
    if (udp_size) q.additionals.push_back({"", dns::type_opt, udp_size, 0, {}});
    std::vector<uint8_t> b = q.encode();
    ASSERT_EQ(::send(m_fd, b.data(), b.size(), 0), static_cast<ssize_t>(b.size()));
  }
  // The next reply within `ms`, or none.
  std::optional<dns::message> reply(int ms = 5000) {
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return std::nullopt;
    std::vector<uint8_t> buf(65536);
    ssize_t n = ::recv(m_fd, buf.data(), buf.size(), 0);
    if (n <= 0) return std::nullopt;
    last_size = static_cast<size_t>(n);
    return dns::message::decode(buf.data(), last_size);
  }
  size_t last_size = 0;  // bytes of the last reply

 private:
  int m_fd;
};

// A query for `name`'s A records; with `udp_size`, an EDNS0 OPT record advertising it.
std::vector<uint8_t> a_query(const std::string& name, uint16_t id, uint16_t udp_size = 0) {
  dns::message q;
  q.id = id;
  q.flags = 0x0100;
  q.questions.push_back({name, dns::type_a, dns::class_in});
  if (udp_size) q.additionals.push_back({"", dns::type_opt, udp_size, 0, {}});
  return q.encode();
}

// One TCP connection to the responder's port: messages go and come after their 2-byte length.
class tcp_client {
 public:
  explicit tcp_client(uint16_t port) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~tcp_client() { ::close(m_fd); }

  // `bytes` as they are, in one write.
  bool write(const std::vector<uint8_t>& bytes) {
    return ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  static std::vector<uint8_t> framed(const std::vector<uint8_t>& message) {
    std::vector<uint8_t> f = {static_cast<uint8_t>(message.size() >> 8), static_cast<uint8_t>(message.size())};
    f.insert(f.end(), message.begin(), message.end());
    return f;
  }
  void end_writing() { ::shutdown(m_fd, SHUT_WR); }
  // The next whole message within `ms` (its length in last_size), or none.
  std::optional<dns::message> reply(int ms = 5000) {
    uint8_t length[2];
    if (!read_exactly(length, 2, ms)) return std::nullopt;
    std::vector<uint8_t> buf(static_cast<size_t>(length[0] << 8 | length[1]));
    if (!read_exactly(buf.data(), buf.size(), ms)) return std::nullopt;
    last_size = buf.size();
    return dns::message::decode(buf.data(), buf.size());
  }
  // True when the responder closes the connection within `ms` (nothing more comes).
  bool closed_by_peer(int ms = 5000) {
    uint8_t b;
    pollfd p{m_fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1 && ::recv(m_fd, &b, 1, 0) == 0;
  }
  bool connected = false;
  size_t last_size = 0;

 private:
  bool read_exactly(uint8_t* to, size_t n, int ms) {
    for (size_t got = 0; got < n;) {
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, ms) != 1) return false;
      ssize_t r = ::recv(m_fd, to + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  int m_fd;
};

std::string a_text(const dns::resource& r) {
  uint32_t a = 0;
  if (!r.a_address(a)) return "-";
  in_addr in{a};
  return inet_ntoa(in);
}

class DnsResponder : public ::testing::Test {
 protected:
  void SetUp() override {
    dns.add_a("game.example", "10.1.2.3", 120);
    dns.add_a("game.example", "10.1.2.4", 120);
    dns.add_cname("www.example", "cdn.example", 30);
    dns.add_cname("cdn.example", "game.example", 40);
    dns.set_empty("blocked.example");
    dns.set_silent("quiet.example");
    ASSERT_TRUE(dns.start());
  }
  dns_sim::dns_responder dns;
};

TEST_F(DnsResponder, ARecordsWithIdAndQuestionEchoed) {
  client c(dns.port());
  c.ask("Game.Example", 0x1234);
  auto r = c.reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 0x1234);
  EXPECT_TRUE(r->is_response());
  EXPECT_EQ(r->rcode(), 0);
  ASSERT_EQ(r->questions.size(), 1u);
  EXPECT_EQ(r->questions[0].name, "Game.Example");
  ASSERT_EQ(r->answers.size(), 2u);
  EXPECT_EQ(a_text(r->answers[0]), "10.1.2.3");
  EXPECT_EQ(a_text(r->answers[1]), "10.1.2.4");
  EXPECT_EQ(r->answers[0].ttl, 120u);
  EXPECT_EQ(dns.queries("game.example"), 1);
}

TEST_F(DnsResponder, CnameChainThenAddresses) {
  client c(dns.port());
  c.ask("www.example", 7);
  auto r = c.reply();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->answers.size(), 4u);
  EXPECT_EQ(r->answers[0].name, "www.example");
  EXPECT_EQ(r->answers[0].target(), "cdn.example");
  EXPECT_EQ(r->answers[1].name, "cdn.example");
  EXPECT_EQ(r->answers[1].target(), "game.example");
  EXPECT_EQ(r->answers[2].name, "game.example");
  EXPECT_EQ(a_text(r->answers[2]), "10.1.2.3");
}

TEST_F(DnsResponder, EmptyUnknownAaaaAndSilent) {
  client c(dns.port());
  c.ask("blocked.example", 1);
  auto r = c.reply();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_records());
  EXPECT_EQ(r->rcode(), 0);

  c.ask("nowhere.example", 2);
  r = c.reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rcode(), 3);
  EXPECT_FALSE(r->has_records());

  c.ask("game.example", 3, dns::type_aaaa);
  r = c.reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 3);
  EXPECT_FALSE(r->has_records());

  // Silence: the quiet query gets nothing, the next one is still answered (and is the next reply).
  c.ask("quiet.example", 4);
  c.ask("game.example", 5);
  r = c.reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 5);
  EXPECT_EQ(dns.queries(), 5);
  EXPECT_EQ(dns.queries("quiet.example"), 1);
  EXPECT_EQ(dns.asked_ids(), (std::vector<uint16_t>{1, 2, 3, 4, 5}));
}

TEST_F(DnsResponder, DelayedAnswerComesNoEarlier) {
  dns.set_delay_ms(40);
  client c(dns.port());
  auto start = std::chrono::steady_clock::now();
  c.ask("game.example", 9);
  auto r = c.reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 9);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
}

TEST_F(DnsResponder, SilentAllCountsButNeverAnswers) {
  dns.set_silent_all(true);
  client c(dns.port());
  c.ask("game.example", 1);
  c.ask("www.example", 2);
  // Both must have arrived before answering is switched back on.
  kestest::WaitUntil([&] { return dns.queries() >= 2; });
  ASSERT_EQ(dns.queries(), 2);
  dns.set_silent_all(false);
  c.ask("game.example", 3);
  auto r = c.reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 3);  // the first two were never answered
  EXPECT_EQ(dns.asked(), (std::vector<std::string>{"game.example", "www.example", "game.example"}));
}

// An EDNS0 asker gets at most the size it advertised (never less than 512 bytes): the leading
// records that fit, TC, and the responder's own OPT record; one without an OPT record gets every
// record, however long the answer.
TEST_F(DnsResponder, AnswerKeepsToTheAdvertisedUdpSize) {
  // "wide.example" and "game.example": header and question 30 bytes, each A record 28, OPT 11.
  auto wide = [](int i) { return "10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); };
  for (int i = 0; i < 2300; ++i) dns.add_a("wide.example", wide(i));
  dns.add_cname("alias.example", "wide.example");
  struct row {
    const char* name;
    uint16_t udp_size;  // 0: no OPT record
    size_t answers;
    bool truncated;
    size_t bytes;
    std::string last;  // address of the last record kept
  } rows[] = {
      {"wide.example", 0, 2300, false, 30 + 28 * 2300, wide(2299)},
      {"wide.example", 65535, 2300, false, 41 + 28 * 2300, wide(2299)},
      {"wide.example", 4096, 144, true, 41 + 28 * 144, wide(143)},
      {"wide.example", 41 + 28 * 144, 144, true, 41 + 28 * 144, wide(143)},  // exactly full
      {"wide.example", 40 + 28 * 144, 143, true, 41 + 28 * 143, wide(142)},  // one byte short
      {"wide.example", 100, 16, true, 41 + 28 * 16, wide(15)},               // taken as 512
      {"game.example", 512, 2, false, 41 + 28 * 2, "10.1.2.4"},
      // Question 19 bytes; the CNAME record (39 bytes) first, then the addresses that fit.
      {"alias.example", 1024, 1 + 33, true, 42 + 39 + 28 * 33, wide(32)},
  };
  client c(dns.port());
  uint16_t id = 100;
  for (const row& w : rows) {
    SCOPED_TRACE(std::string(w.name) + " " + std::to_string(w.udp_size));
    c.ask(w.name, ++id, dns::type_a, w.udp_size);
    auto r = c.reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, id);
    EXPECT_EQ(r->answers.size(), w.answers);
    EXPECT_EQ((r->flags & 0x0200) != 0, w.truncated);
    EXPECT_EQ(c.last_size, w.bytes);
    if (w.udp_size) {
      ASSERT_EQ(r->additionals.size(), 1u);
      EXPECT_EQ(r->additionals[0].type, dns::type_opt);
      EXPECT_EQ(r->additionals[0].name, "");
    } else {
      EXPECT_TRUE(r->additionals.empty());
    }
    ASSERT_FALSE(r->answers.empty());
    EXPECT_EQ(a_text(r->answers.back()), w.last);
  }
}

// Over TCP, on the port of the UDP socket, every answer is whole whatever UDP size the query
// advertises, up to the 65535 bytes a frame's length allows; beyond that, the records that fit and
// TC. The OPT record comes back only to a query that had one.
TEST_F(DnsResponder, TcpAnswersAreWholeUpToWhatAFrameHolds) {
  auto wide = [](int i) { return "10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); };
  for (int i = 0; i < 2400; ++i) dns.add_a("wide.example", wide(i));
  struct row {
    const char* name;
    uint16_t udp_size;  // 0: no OPT record
    size_t answers;
    bool truncated;
    size_t bytes;
  } rows[] = {
      {"game.example", 0, 2, false, 30 + 28 * 2},
      {"game.example", 512, 2, false, 41 + 28 * 2},
      {"wide.example", 0, 2339, true, 30 + 28 * 2339},      // 65522: one more would be 65550
      {"wide.example", 512, 2339, true, 41 + 28 * 2339},   // 65533 with the OPT record
      {"wide.example", 4096, 2339, true, 41 + 28 * 2339},
      {"nowhere.example", 512, 0, false, 44},
  };
  tcp_client c(dns.port());
  ASSERT_TRUE(c.connected);
  uint16_t id = 200;
  for (const row& w : rows) {  // one connection for all of them
    SCOPED_TRACE(std::string(w.name) + " " + std::to_string(w.udp_size));
    ASSERT_TRUE(c.write(tcp_client::framed(a_query(w.name, ++id, w.udp_size))));
    auto r = c.reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, id);
    EXPECT_EQ(r->answers.size(), w.answers);
    EXPECT_EQ((r->flags & 0x0200) != 0, w.truncated);
    EXPECT_EQ(c.last_size, w.bytes);
    EXPECT_EQ(r->additionals.size(), w.udp_size ? 1u : 0u);
  }
  EXPECT_EQ(dns.tcp_queries(), 6);
  EXPECT_EQ(dns.queries(), 6);
}

// Messages are read by their length, however the bytes come: several in one write, one spread
// over many writes; each is answered in order, also when answers are delayed, and an asker that
// ends its side gets every answer before the responder closes the connection. UDP is answered
// meanwhile.
TEST_F(DnsResponder, TcpMessagesAreFramedByTheirLength) {
  for (uint32_t delay : {0u, 30u}) {
    SCOPED_TRACE("delay " + std::to_string(delay));
    dns.set_delay_ms(delay);
    tcp_client c(dns.port());
    ASSERT_TRUE(c.connected);
    std::vector<uint8_t> two = tcp_client::framed(a_query("game.example", 1));
    std::vector<uint8_t> second = tcp_client::framed(a_query("www.example", 2, 1232));
    two.insert(two.end(), second.begin(), second.end());
    ASSERT_TRUE(c.write(two));
    std::vector<uint8_t> third = tcp_client::framed(a_query("GAME.example", 3));
    for (uint8_t b : third) ASSERT_TRUE(c.write({b}));
    c.end_writing();
    client u(dns.port());
    u.ask("game.example", 4);
    auto over_udp = u.reply();
    ASSERT_TRUE(over_udp);
    EXPECT_EQ(over_udp->id, 4);
    for (uint16_t id : {1, 2, 3}) {
      auto r = c.reply();
      ASSERT_TRUE(r) << id;
      EXPECT_EQ(r->id, id);
      ASSERT_FALSE(r->answers.empty());
      EXPECT_EQ(a_text(r->answers.back()), "10.1.2.4");
    }
    EXPECT_TRUE(c.closed_by_peer());
  }
  EXPECT_EQ(dns.tcp_queries(), 6);
  EXPECT_EQ(dns.queries(), 8);
}

TEST(DnsResponderProgram, AnswersAndReportsItsPort) {
  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(from_child), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
  posix_spawn_file_actions_addclose(&fa, to_child[1]);
  posix_spawn_file_actions_addclose(&fa, from_child[0]);
  std::string path = std::string(KESTRUN_TEST_BIN_DIR) + "/dns_responder";
  const char* argv[] = {path.c_str(), "--a", "p.example=192.0.2.9", "--cname", "q.example=p.example", nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, path.c_str(), &fa, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(to_child[0]);
  ::close(from_child[1]);
  char line[64] = {};
  size_t got = 0;
  while (got < sizeof line - 1 && ::read(from_child[0], line + got, 1) == 1 && line[got] != '\n') ++got;
  unsigned port = 0;
  ASSERT_EQ(std::sscanf(line, "port %u", &port), 1) << line;
  {
    client c(static_cast<uint16_t>(port));
    c.ask("q.example", 44);
    auto r = c.reply();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->answers.size(), 2u);
    EXPECT_EQ(a_text(r->answers[1]), "192.0.2.9");
  }
  ::close(to_child[1]);  // end of input stops it
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  char rest[64] = {};
  ssize_t n = ::read(from_child[0], rest, sizeof rest - 1);
  ::close(from_child[0]);
  EXPECT_GT(n, 0);
  EXPECT_STREQ(rest, "queries 1\n");
}

}  // namespace
