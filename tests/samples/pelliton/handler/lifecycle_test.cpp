// The library's lifecycle: driver fallback, the rules start_proxy adds, restarts, the driver
// choice, the hosts file across starts and stops, the maintenance thread's record, the server
// address by tag, and what the day log keeps of the token.
#include "handler_fixture.h"

#include <cstring>

#include "win32/records.h"

using namespace fixture;

namespace {

class Lifecycle : public library {};

std::string text_of(const uint8_t* a, uint16_t family) {
  char t[INET6_ADDRSTRLEN] = {};
  inet_ntop(family == nfapi::NF_AF_INET ? AF_INET : AF_INET6, a, t, sizeof t);
  return t;
}

TEST_F(Lifecycle, EffectiveRuleOrderAndTheIpRuleOnlyWithPingSettings) {
  ASSERT_TRUE(start());
  auto rules = nfapi::control::effective_rules();
  ASSERT_EQ(rules.size(), 6u);
  // 4, 3, 2, 1 went to the head, 5 and 6 to the tail.
  EXPECT_EQ(+rules[0].protocol, IPPROTO_UDP);
  EXPECT_EQ(ntohs(rules[0].remotePort), 53);
  EXPECT_EQ(+rules[0].direction, +nfapi::NF_D_BOTH);
  EXPECT_EQ(text_of(rules[1].remoteIpAddress, uint16_t{rules[1].ip_family}), "::1");
  EXPECT_EQ(text_of(rules[2].remoteIpAddress, uint16_t{rules[2].ip_family}), "::ffff:127.0.0.1");
  EXPECT_EQ(text_of(rules[3].remoteIpAddress, uint16_t{rules[3].ip_family}), "127.0.0.1");
  EXPECT_EQ(text_of(rules[3].remoteIpAddressMask, uint16_t{rules[3].ip_family}), "255.0.0.0");
  EXPECT_EQ(+rules[4].protocol, IPPROTO_UDP);
  EXPECT_EQ(+rules[4].filteringFlag, +nfapi::NF_FILTER);
  EXPECT_EQ(+rules[5].protocol, IPPROTO_TCP);
  EXPECT_EQ(+rules[5].filteringFlag, +nfapi::NF_INDICATE_CONNECT_REQUESTS);  // never the pended flag
  // Without ping settings no IP packet reaches the handler.
  uint64_t ip_sends = nfapi::control::callback_count("ipSend");
  nfapi::control::ping(kGame, "198.51.100.7", 2000);
  EXPECT_EQ(nfapi::control::callback_count("ipSend"), ip_sends);
  stop_proxy();
  settings_row s;
  s.ping = R"({"ping_delay":10,"pings":{}})";
  ASSERT_TRUE(start(s));
  rules = nfapi::control::effective_rules();
  ASSERT_EQ(rules.size(), 7u);
  EXPECT_EQ(+rules[6].filteringFlag, +nfapi::NF_FILTER_AS_IP_PACKETS);
  nfapi::control::ping(kGame, "198.51.100.7", 2000);
  EXPECT_EQ(nfapi::control::callback_count("ipSend"), ip_sends + 1);
}

TEST_F(Lifecycle, DriverFallbackAndChoice) {
  ASSERT_TRUE(proxy_init_ex(false));  // TDI first, both installed
  EXPECT_TRUE(pelliton::driver_is_tdi());
  EXPECT_TRUE(nfapi::control::driver_registered("TvnCatcher"));
  EXPECT_TRUE(nfapi::control::driver_registered("TvnCatcherTdi"));
  std::string d = document();
  set_proxy_cfg(d.data(), static_cast<int>(d.size()));
  nfapi::control::fail_next("nf_init");
  ASSERT_TRUE(start_proxy());  // TDI refused: WFP taken, the flag follows
  EXPECT_FALSE(pelliton::driver_is_tdi());
  EXPECT_EQ(nfapi::nf_getDriverType(), nfapi::NF_DRIVER_TYPE_WFP);
  // A second start stops first and starts with a fresh handler.
  auto first = pelliton::current_handler();
  set_proxy_cfg(d.data(), static_cast<int>(d.size()));  // refused while started
  ASSERT_TRUE(start_proxy());
  EXPECT_NE(pelliton::current_handler(), first);
  EXPECT_EQ(nfapi::control::effective_rules().size(), 6u);
  // set_proxy_mod stops and chooses.
  EXPECT_TRUE(set_proxy_mod(false));
  EXPECT_EQ(pelliton::current_handler(), nullptr);
  EXPECT_TRUE(pelliton::driver_is_tdi());
  EXPECT_TRUE(set_proxy_mod(true));
  EXPECT_FALSE(pelliton::driver_is_tdi());
  // Both drivers failing: not started, the flag names the second one tried.
  set_proxy_cfg(d.data(), static_cast<int>(d.size()));
  nfapi::control::fail_next("nf_init", 2);
  EXPECT_FALSE(start_proxy());
  EXPECT_EQ(pelliton::current_handler(), nullptr);
  EXPECT_TRUE(pelliton::driver_is_tdi());
}

TEST_F(Lifecycle, SetProxyCfgWhileStartedIsRefused) {
  ASSERT_TRUE(start());
  size_t rules = config_mgr::instance().rules().size();
  auto mgr = config_mgr::instance().get_server_mgr();
  std::string d = document();
  EXPECT_FALSE(set_proxy_cfg(d.data(), static_cast<int>(d.size())));
  EXPECT_EQ(config_mgr::instance().rules().size(), rules);
  EXPECT_EQ(config_mgr::instance().get_server_mgr(), mgr);
}

TEST_F(Lifecycle, HostsFileAfterEveryStartAndStop) {
  ASSERT_TRUE(proxy_init_ex(false));
  log_instance().output_bits = 0;
  std::string d = document();
  set_proxy_cfg(d.data(), static_cast<int>(d.size()));
  // The hosts file does not depend on the configuration: later starts run without one.
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(start_proxy());
    if (i % 10 == 0) { ASSERT_TRUE(pelliton::wait_maintenance(10000)); }
    stop_proxy();
    ASSERT_TRUE(pelliton::wait_maintenance(10000));
    ASSERT_TRUE(std::filesystem::exists(hosts_)) << "after stop " << i;
  }
  EXPECT_FALSE(std::filesystem::exists(hosts_.string() + "_tv_bak"));
}

TEST_F(Lifecycle, InitRestoresABackupACrashedRunLeft) {
  std::filesystem::rename(hosts_, hosts_.string() + "_tv_bak");
  ASSERT_TRUE(proxy_init_ex(false));
  EXPECT_TRUE(std::filesystem::exists(hosts_));
  EXPECT_FALSE(std::filesystem::exists(hosts_.string() + "_tv_bak"));
}

TEST_F(Lifecycle, MaintenanceRecordWithAndWithoutCafeFlag) {
  settings().conflict_programs = {"clash.exe"};
  win32::ClearRecords();
  ASSERT_TRUE(start());
  ASSERT_TRUE(pelliton::wait_maintenance(10000));
  EXPECT_FALSE(std::filesystem::exists(hosts_));
  auto lines = win32::ReadRecords();
  auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  EXPECT_TRUE(has("WinExec ipconfig /flushdns|0"));
  EXPECT_TRUE(has("WinExec taskkill /im clash.exe /t /f|0"));
  EXPECT_FALSE(has("WinExec netsh winsock reset|0"));
  EXPECT_TRUE(has("SetPriorityClass 256"));
  stop_proxy();
  // In an internet cafe also the Winsock reset and the module folder's 1.bat.
  win32::ClearRecords();
  win32::ServiceRecord cafe;
  cafe.name = L"knbclient";
  cafe.state = SERVICE_RUNNING;
  cafe.process_id = 777;
  win32::WriteServiceRecord(cafe);
  ASSERT_TRUE(start());
  EXPECT_TRUE(internet_cafe_mode.load());
  ASSERT_TRUE(pelliton::wait_maintenance(10000));
  lines = win32::ReadRecords();
  EXPECT_TRUE(has("WinExec netsh winsock reset|0"));
  settings().conflict_programs.clear();
}

TEST_F(Lifecycle, ProxyIpByTagTable) {
  ASSERT_TRUE(start());
  struct row {
    const char* tag;
    int size;
    bool ok;
    const char* text;
  } rows[] = {{"default", 64, true, "127.0.0.1"}, {"default", 10, true, "127.0.0.1"}, {"default", 9, false, ""},
              {"Default", 64, false, ""},         {"defaul", 64, false, ""},           {"", 64, false, ""}};
  for (const auto& r : rows) {
    char out[64];
    std::memset(out, 0, sizeof out);
    EXPECT_EQ(get_proxy_ip_by_tag(r.tag, out, r.size), r.ok) << r.tag << " " << r.size;
    EXPECT_STREQ(out, r.text);
  }
  stop_proxy();
  config_mgr::instance().set_server_mgr(nullptr);
  char out[64] = {};
  EXPECT_FALSE(get_proxy_ip_by_tag("default", out, 64));
}

TEST_F(Lifecycle, DayLogKeepsNoPassword) {
  ASSERT_TRUE(proxy_init_ex(false));
  log_instance().output_bits = 1;
  testing::internal::CaptureStdout();
  fresh_token("player", "1234567890123456");
  std::string out = testing::internal::GetCapturedStdout();
  log_instance().output_bits = 0;
  EXPECT_NE(out.find("user_name:player password length:16"), std::string::npos) << out;
  EXPECT_EQ(out.find("1234567890123456"), std::string::npos);
}

TEST_F(Lifecycle, CheckDomainAfterStopAndWithNoEndpoints) {
  ASSERT_TRUE(start());
  EXPECT_TRUE(check_domain(5));  // an empty list is true at once
  EXPECT_TRUE(check_domain(0));  // consumed: the stored result
  stop_proxy();
  EXPECT_FALSE(check_domain(0));
}

}  // namespace
