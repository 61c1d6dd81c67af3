// The positional configuration reader, config_mgr::read and its effects, the white list, the
// domain record and rule lookup by process.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "config.h"
#include "nfapi_control.h"
#include "process_rule.h"
#include "server_mgr.h"
#include "ustd/logger.h"
#include "win32/clock.h"
#include "win32/services.h"

namespace {

const bool kQuietLog = [] {
  log_instance().output_bits = 0;
  return true;
}();

const std::string kServer =
    R"({"tag":"default","server_ip":"127.0.0.1","server_port":1,"name":"u","password":"p","encry":"",)"
    R"("band_limited":{"up_limited":5,"down_limited":6}})";
const std::string kDns =
    R"({"dns_server_ip":"198.51.100.53","dns_server_port":53,"hosts":{"a.example":"1.2.3.4","a.example":"5.6.7.8"},)"
    R"("redirections":{"r.example":"s.example"},"port_redirections":{},)"
    R"("nginx":{"http_port":8080,"https_port":"8443","nginx_domain":["*.cdn.example"]}})";
const std::string kRule =
    R"({"name":"game","process":["game.exe","*.bin"],"service":["GameSvc"],"proxy_protocol":["udp"],)"
    R"("pass_ip":["10.0.0.0/8"],"pass_demain":[],"proxy_demain":[],"default_tag":"default"})";

std::string document(const std::string& servers = "[" + kServer + "]", const std::string& dns = kDns,
                     const std::string& rules = "[" + kRule + "]", const std::string& ping =
                         R"({"ping_delay":25,"pings":{"198.51.100.0/24":40,"0.0.0.0/0":7}})") {
  return R"({"servers":)" + servers + R"(,"dns":)" + dns + R"(,"ping":)" + ping +
         R"(,"pass_ip":["192.0.2.0/24"],"proxy_ip":[],"proxy_demian":[],)"
         R"("check_domain":[{"ip":"check.example","port":443}],"process_rules":)" +
         rules + R"(,"routers":[{"server_tag":"default","proxy_protocol":["tcp"],"rule_type":"ip","proxy":[]}]})";
}

bool parse(std::string text, proxy_config& out, int length = -2) {
  return parse_proxy_config(text.data(), length == -2 ? static_cast<int>(text.size()) : length, out);
}

TEST(ConfigReader, FullDocumentBindsEveryMember) {
  proxy_config c;
  ASSERT_TRUE(parse(document(), c));
  ASSERT_EQ(c.servers.size(), 1u);
  EXPECT_EQ(c.servers[0].server_ip, "127.0.0.1");
  EXPECT_EQ(c.servers[0].up_limited, 5);
  EXPECT_EQ(c.servers[0].down_limited, 6);
  EXPECT_EQ(c.dns.hosts.at("a.example"), "5.6.7.8");  // a repeated name keeps the last value
  EXPECT_EQ(c.dns.redirections.at("r.example"), "s.example");
  EXPECT_EQ(c.dns.http_port, 8080);
  EXPECT_EQ(c.dns.https_port, 8443);  // an integer member also takes a string
  EXPECT_EQ(c.dns.nginx_domain, std::vector<std::string>{"*.cdn.example"});
  EXPECT_EQ(c.ping_delay, 25);
  EXPECT_EQ(c.pings.size(), 2u);
  EXPECT_EQ(c.check_domain.size(), 1u);
  EXPECT_EQ(c.check_domain[0].port, 443);
  ASSERT_EQ(c.process_rules.size(), 1u);
  EXPECT_EQ(c.process_rules[0].service, std::vector<std::string>{"GameSvc"});
  ASSERT_EQ(c.routers.size(), 1u);
  EXPECT_EQ(c.routers[0].rule_type, "ip");
}

TEST(ConfigReader, RefusalTable) {
  struct row {
    const char* what;
    std::string text;
    bool ok;
  } rows[] = {
      {"dns before servers", R"({"dns":)" + kDns + R"(,"servers":[)" + kServer + "]" + document().substr(document().find(",\"ping\"")), false},
      {"member renamed", [] { auto d = document(); d.replace(d.find("proxy_ip"), 8, "proxy_iq"); return d; }(), false},
      {"member missing", [] { auto d = document(); auto a = d.find(",\"proxy_ip\""); d.erase(a, d.find(",\"proxy_demian\"") - a); return d; }(), false},
      {"second and third named otherwise", [] { auto d = document(); d.replace(d.find("\"dns\""), 5, "\"xyz\""); d.replace(d.find("\"ping\""), 6, "\"pong\""); return d; }(), true},
      {"negative unsigned port", [] { auto d = document(); d.replace(d.find("\"server_port\":1"), 15, "\"server_port\":-1"); return d; }(), false},
      {"port above 65535", [] { auto d = document(); d.replace(d.find("\"server_port\":1"), 15, "\"server_port\":70000"); return d; }(), false},
      {"fraction cut", [] { auto d = document(); d.replace(d.find("\"server_port\":1"), 15, "\"server_port\":1.9"); return d; }(), true},
      {"string zero", [] { auto d = document(); d.replace(d.find("\"8443\""), 6, "\"0\""); return d; }(), true},
      {"string not a number", [] { auto d = document(); d.replace(d.find("\"8443\""), 6, "\"abc\""); return d; }(), false},
      {"null as number", [] { auto d = document(); d.replace(d.find("\"8443\""), 6, "null"); return d; }(), true},
      {"comments", "/* head */ " + document() + " // tail", true},
      {"lone slash", [] { auto d = document(); d.insert(d.find(",\"proxy_ip\""), " /"); return d; }(), false},
      {"unknown escape", [] { auto d = document(); d.replace(d.find("s.example"), 9, "s\\q"); return d; }(), false},
      {"bad hex", [] { auto d = document(); d.replace(d.find("s.example"), 9, "\\u00G1"); return d; }(), false},
      {"line feed in string", [] { auto d = document(); d.replace(d.find("s.example"), 9, "s\nx"); return d; }(), false},
      {"array without bracket", [] { auto d = document(); d.replace(d.find("\"proxy_ip\":[]"), 13, "\"proxy_ip\":{}"); return d; }(), false},
      {"empty", "", false},
      {"unterminated", document().substr(0, document().size() / 2), false},
  };
  for (auto& r : rows) {
    proxy_config c;
    EXPECT_EQ(parse(r.text, c), r.ok) << r.what;
  }
}

TEST(ConfigReader, EscapesAreDecodedInPlaceAndLengthIsALimit) {
  std::string d = document();
  d.replace(d.find("s.example"), 9, "s\\u00e9\\t\\/x");
  proxy_config c;
  std::string copy = d;
  ASSERT_TRUE(parse_proxy_config(copy.data(), static_cast<int>(copy.size()), c));
  EXPECT_EQ(c.dns.redirections.at("r.example"), "s\xC3\xA9\t/x");
  EXPECT_NE(copy, d);  // the caller's buffer holds the decoded bytes
  // A length shorter than the text: the reader stops there, and the document is incomplete.
  std::string full = document();
  EXPECT_FALSE(parse_proxy_config(full.data(), static_cast<int>(full.find("\"routers\"")) + 12, c));
  // The closing brace is stepped over by position: a text cut just before it still reads.
  EXPECT_TRUE(parse_proxy_config(full.data(), static_cast<int>(full.size()) - 1, c));
  // Text after a NUL inside the length is not read.
  std::string with_nul = document();
  with_nul.insert(with_nul.find(",\"routers\""), 1, '\0');
  EXPECT_FALSE(parse_proxy_config(with_nul.data(), static_cast<int>(with_nul.size()), c));
  EXPECT_FALSE(parse_proxy_config(nullptr, 10, c));
  EXPECT_FALSE(parse_proxy_config(full.data(), -1, c));
}

TEST(ConfigReader, StringList) {
  std::vector<std::string> out;
  std::string text = R"("a.example","b.example")";
  ASSERT_TRUE(parse_string_list(text.data(), static_cast<int>(text.size()), out));
  EXPECT_EQ(out, (std::vector<std::string>{"a.example", "b.example"}));
  std::string empty;
  EXPECT_TRUE(parse_string_list(empty.data(), 0, out));
  EXPECT_TRUE(out.empty());
  std::string bad = R"("a.example",[)";
  EXPECT_FALSE(parse_string_list(bad.data(), static_cast<int>(bad.size()), out));
  EXPECT_TRUE(out.empty());
}

class ConfigMgrRead : public ::testing::Test {
 protected:
  void SetUp() override {
    server_mgr_timing t;
    t.assoc_check_seconds = 0;
    config_mgr::instance().set_server_timing(t);
    nfapi::control::reset();
  }
  void TearDown() override {
    config_mgr::instance().uninit();
    config_mgr::instance().set_server_mgr(nullptr);
    char none[] = "";
    config_mgr::instance().set_white_list(none, 0);
  }
};

TEST_F(ConfigMgrRead, EffectsOfRead) {
  auto& cfg = config_mgr::instance();
  std::string d = document();
  cfg.read(d.data(), static_cast<int>(d.size()));  // the server is unreachable: init's result aside
  auto rules = cfg.rules();
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0]->name, "game");
  EXPECT_FALSE(rules[0]->tcp);
  EXPECT_TRUE(rules[0]->udp);
  EXPECT_EQ(rules[1]->name, "Corvath");
  EXPECT_EQ(rules[1]->process, std::vector<std::string>{"Corvath.exe"});
  EXPECT_TRUE(rules[1]->tcp && rules[1]->udp);
  proxy_config c = cfg.config();
  EXPECT_EQ(c.pass_ip, (std::vector<std::string>{"192.0.2.0/24", "127.0.0.1/32"}));
  EXPECT_TRUE(cfg.is_global_pass(inet_addr("127.0.0.1"), false));
  EXPECT_FALSE(cfg.is_global_pass(inet_addr("127.0.0.2"), false));
  EXPECT_TRUE(cfg.is_global_pass(inet_addr("192.0.2.200"), false));
  EXPECT_EQ(cfg.ping_delay_for(inet_addr("198.51.100.3")), 7u);  // "0.0.0.0/0" sorts first
  EXPECT_NE(cfg.get_server_mgr(), nullptr);
  // A second read without uninit doubles the rules; the earlier copy is found first.
  std::string again = document();
  cfg.read(again.data(), static_cast<int>(again.size()));
  EXPECT_EQ(cfg.rules().size(), 4u);
  cfg.uninit();
  EXPECT_TRUE(cfg.rules().empty());
  // A refused document changes nothing.
  std::string bad = "{}";
  EXPECT_FALSE(cfg.read(bad.data(), 2));
  EXPECT_TRUE(cfg.rules().empty());
  EXPECT_EQ(cfg.config().pass_ip.size(), 2u);
}

TEST_F(ConfigMgrRead, WhiteListBecomesProxyDomainsOnlyWhenEmpty) {
  auto& cfg = config_mgr::instance();
  std::string wl = R"("game.example")";
  ASSERT_TRUE(cfg.set_white_list(wl.data(), static_cast<int>(wl.size())));
  std::string d = document();
  cfg.read(d.data(), static_cast<int>(d.size()));
  EXPECT_EQ(cfg.config().proxy_demian, std::vector<std::string>{"game.example"});
  EXPECT_TRUE(cfg.is_proxy_demain("a.game.example"));
  EXPECT_FALSE(cfg.is_proxy_demain("other.example"));
  cfg.uninit();
  std::string own = document();
  own.replace(own.find("\"proxy_demian\":[]"), 17, "\"proxy_demian\":[\"own.example\"]");
  cfg.read(own.data(), static_cast<int>(own.size()));
  EXPECT_EQ(cfg.config().proxy_demian, std::vector<std::string>{"own.example"});
}

TEST_F(ConfigMgrRead, BadPassEntriesNeverMatch) {
  auto& cfg = config_mgr::instance();
  std::string d = document();
  d.replace(d.find("\"pass_ip\":[\"192.0.2.0/24\"]"), 26, "\"pass_ip\":[\"0.0.0.0\",\"1.2.3.4/33\"]");
  cfg.read(d.data(), static_cast<int>(d.size()));
  EXPECT_FALSE(cfg.is_global_pass(inet_addr("0.0.0.0"), false));
  EXPECT_FALSE(cfg.is_global_pass(inet_addr("1.2.3.4"), false));
}

TEST_F(ConfigMgrRead, DomainRecordJsonExactAndBufferRules) {
  auto& cfg = config_mgr::instance();
  cfg.add_rule_domain("b", "z.example");
  cfg.add_rule_domain("a", "q\"\\\n.example");
  cfg.add_rule_domain("b", "a.example");
  const std::string expected = R"([{"rule_name":"a","domains":["q\"\\\n.example"]},{"rule_name":"b","domains":["a.example","z.example"]}])";
  EXPECT_EQ(cfg.domain_record_json(), expected);
  std::vector<char> exact(expected.size(), 'x');
  EXPECT_FALSE(cfg.check_out_domain(exact.data(), static_cast<int>(exact.size())));
  EXPECT_EQ(std::string(exact.begin(), exact.end()), expected);  // fits without its NUL
  std::vector<char> small(expected.size() - 1, 'x');
  EXPECT_FALSE(cfg.check_out_domain(small.data(), static_cast<int>(small.size())));
  EXPECT_EQ(std::count(small.begin(), small.end(), 0), static_cast<long>(small.size()));
  std::vector<char> room(expected.size() + 5, 'x');
  cfg.check_out_domain(room.data(), static_cast<int>(room.size()));
  EXPECT_STREQ(room.data(), expected.c_str());
}

TEST_F(ConfigMgrRead, GetRuleByProcessName) {
  auto& cfg = config_mgr::instance();
  std::string d = document("[" + kServer + "]", kDns,
                           "[" + kRule + R"(,{"name":"sys","process":["System"],"service":[],"proxy_protocol":[],)"
                                         R"("pass_ip":[],"pass_demain":[],"proxy_demain":[],"default_tag":""},)"
                                         R"({"name":"sleeper","process":["sl??p"],"service":[],"proxy_protocol":[],)"
                                         R"("pass_ip":[],"pass_demain":[],"proxy_demain":[],"default_tag":""}])");
  cfg.read(d.data(), static_cast<int>(d.size()));
  nfapi::control::add_process(60001, L"C:\\Games\\GAME.EXE");
  nfapi::control::add_process(60002, L"C:\\Games\\data.bin");
  nfapi::control::add_process(60003, L"noslash.exe");
  struct row {
    uint32_t pid;
    const char* rule;
  } rows[] = {{0, nullptr}, {3, nullptr}, {4, "sys"}, {60001, "game"}, {60002, "game"}, {60003, nullptr},
              {4000000, "Corvath"}};  // unreadable: the last rule
  for (const auto& r : rows) {
    auto rule = cfg.get_rule(r.pid);
    EXPECT_EQ(rule ? rule->name : std::string("none"), r.rule ? r.rule : "none") << r.pid;
  }
  // A real child process: its /proc name "sleep" matches "sl??p".
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    execl("/bin/sleep", "sleep", "5", nullptr);
    _exit(1);
  }
  auto rule = cfg.get_rule(static_cast<uint32_t>(child));
  for (int i = 0; i < 200 && (!rule || rule->name != "sleeper"); ++i) {  // until exec replaced the image
    usleep(5000);
    rule = cfg.get_rule(static_cast<uint32_t>(child));
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_NE(rule, nullptr);
  EXPECT_EQ(rule->name, "sleeper");
}

}  // namespace

namespace {

TEST_F(ConfigMgrRead, ServiceProcessIdsAreKeptForTheirPeriodOnTheLayersClock) {
  auto& cfg = config_mgr::instance();
  // A machine of its own for the service records.
  char tmpl[] = "/tmp/pelliton_services_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const char* before = getenv("KESTRUN_PLATFORM_ROOT");
  std::string saved = before ? before : "";
  setenv("KESTRUN_PLATFORM_ROOT", tmpl, 1);
  win32::SetFakeClock(1700000000000, 50000);
  cfg.set_service_cache_ms(1000);
  win32::ServiceRecord svc;
  svc.name = L"GameSvc";
  svc.state = SERVICE_RUNNING;
  svc.process_id = 61001;
  win32::WriteServiceRecord(svc);
  std::string d = document("[" + kServer + "]", kDns,
                           R"([{"name":"svc","process":[],"service":["GameSvc"],"proxy_protocol":[],)"
                           R"("pass_ip":[],"pass_demain":[],"proxy_demain":[],"default_tag":""}])");
  cfg.read(d.data(), static_cast<int>(d.size()));
  nfapi::control::add_process(61001, L"C:\\Svc\\host.exe");
  nfapi::control::add_process(61002, L"C:\\Svc\\host.exe");
  auto name = [&](uint32_t pid) {
    auto rule = cfg.get_rule(pid);
    return rule ? rule->name : std::string("none");
  };
  EXPECT_EQ(name(61001), "svc");
  // The service moved to another process: the table still holds the old id for its period.
  svc.process_id = 61002;
  win32::WriteServiceRecord(svc);
  win32::AdvanceFakeClock(999);
  EXPECT_EQ(name(61002), "none");
  win32::AdvanceFakeClock(1);
  EXPECT_EQ(name(61002), "svc");
  EXPECT_EQ(name(61001), "none");
  // A stopped service has no process; a new configuration reads the table afresh.
  svc.state = SERVICE_STOPPED;
  win32::WriteServiceRecord(svc);
  EXPECT_EQ(name(61002), "svc");
  cfg.read(d.data(), static_cast<int>(d.size()));
  EXPECT_EQ(name(61002), "none");
  cfg.uninit();
  win32::ClearFakeClock();
  if (before) setenv("KESTRUN_PLATFORM_ROOT", saved.c_str(), 1); else unsetenv("KESTRUN_PLATFORM_ROOT");
  std::filesystem::remove_all(tmpl);
}

}  // namespace
