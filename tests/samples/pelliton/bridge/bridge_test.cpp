// The client's engine bridge over the engine stand-in in engine mode: a start task on the Engin
// thread reaches Dravik.dll, which drives Pelliton.dll (beside it in the program folder); the
// engine's status 2 with the acceleration server's address arrives on the UI thread, and a game's
// connection then goes through the server.
#include <win32/clock.h>

#include <thread>

#include "accel_server.h"
#include "dc_fixture.h"
#include "nfapi_control.h"

namespace dctest {
namespace {

class BridgeRoad : public DataCenterTest {};

TEST_F(BridgeRoad, StartTaskDravikPellitonStatusTwoOnTheUiThread) {
  if (childRan_) return;
  fs::create_directories(root_ + "/C/Windows/System32/drivers/etc");
  std::ofstream(root_ + "/C/Windows/System32/drivers/etc/hosts") << "127.0.0.1 localhost\n";
  nfapi::control::reset();
  accel_sim::echo_server echo;
  ASSERT_TRUE(echo.start());
  nfapi::control::add_route("198.51.100.7:7000", "127.0.0.1:" + std::to_string(echo.port()));
  nfapi::control::add_process(50001, L"C:\\Games\\Seven\\game.exe");
  accel_sim::options o;
  o.user = "player";
  o.password = "1234567890123456";
  o.routes = nfapi::control::route_table();
  accel_sim::accel_server server(o);
  ASSERT_TRUE(server.start());
  // The engine finds Pelliton.dll beside itself in the program folder.
  fs::copy_file(std::string(KESTRUN_TEST_BIN_DIR) + "/Pelliton.dll", programDir_ + "/Pelliton.dll",
                fs::copy_options::overwrite_existing);

  AddGame(7, L"Game Seven", /*isFree=*/1, /*type=*/3);
  ASSERT_EQ(LoadEngine(), 0);
  std::string cfg = std::string(R"({"servers":[{"tag":"default","server_ip":"127.0.0.1","server_port":)") +
                    std::to_string(server.port()) +
                    R"(,"name":"","password":"","encry":"","band_limited":{"up_limited":0,"down_limited":0}}],)"
                    R"("dns":{"dns_server_ip":"198.51.100.53","dns_server_port":53,"hosts":{},"redirections":{},)"
                    R"("port_redirections":{},"nginx":{"http_port":0,"https_port":0,"nginx_domain":[]}},)"
                    R"("ping":{"ping_delay":0,"pings":{}},"pass_ip":[],"proxy_ip":[],"proxy_demian":[],)"
                    R"("check_domain":[{"ip":"198.51.100.7","port":7000}],)"
                    R"("process_rules":[{"name":"game","process":["game.exe"],"service":[],"proxy_protocol":[],)"
                    R"("pass_ip":[],"pass_demain":[],"proxy_demain":[],"default_tag":"default"}],"routers":[]})";
  Api<PFN_DravikTest_SetAccConfig>("DravikTest_SetAccConfig")(7, cfg.c_str(), "player", "1234567890123456");

  RunOn(THREAD_UI, [this] {
    bridge_->m_bGameInfo = true;
    bridge_->m_bAccelerating = false;
    CEngineLogicHelper* bridge = bridge_;
    PostTask(THREAD_ENGIN, [bridge] { StartAccTask(bridge, 7, 25000); });
  });
  ASSERT_TRUE(sink_.WaitFor(EVN_ENGIN_ACC_RESULT, 1, 30000));
  auto events = sink_.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].lParam, 2);
  EXPECT_TRUE(sink_.AllOnUiThread());
  EXPECT_TRUE(bridge_->m_bAccelerating.load());
  EXPECT_EQ(bridge_->GetSpeedAddress(), "127.0.0.1");
  EXPECT_NE(Calls().find("StartAccerate|7,"), std::string::npos);

  // Accelerated: the game's connection goes through the server.
  auto c = nfapi::control::tcp_connect(50001, "198.51.100.7:7000");
  ASSERT_GE(c->fd, 0);
  EXPECT_TRUE(c->filtered);
  ASSERT_EQ(::send(c->fd, "seven", 5, 0), 5);
  char back[5];
  ASSERT_EQ(::recv(c->fd, back, 5, MSG_WAITALL), 5);
  bool seen = false;
  for (const auto& t : server.transcripts()) seen |= t.dest == "198.51.100.7:7000" && t.command == 1;
  EXPECT_TRUE(seen);
  c.reset();

  // Stop and exit reach the library through the engine.
  bridge_->m_bAccelerating = false;
  Api<int32_t (*)()>("StopAccerate")();
  Api<int32_t (*)()>("Release")();
  EXPECT_NE(Calls().find("Pelliton.stop_proxy|\n"), std::string::npos);
  EXPECT_NE(Calls().find("Pelliton.proxy_uninit|\n"), std::string::npos);
  server.stop();
  nfapi::control::reset();
}

}  // namespace
}  // namespace dctest
