// A real program (game.exe with nfhook.so preloaded) whose threads make UDP sockets, use each for
// five exchanges redirected through the engine and the acceleration server stand-in to an echo,
// and close it, over and over: every exchange is echoed within its time-out, none is another's,
// and every endpoint the filter made for the program ends once the program has.
#include <string>

#include "../api/hooked_process.h"
#include "handler_fixture.h"
#include "wait_until.h"

using namespace fixture;

namespace {

class HookedUdpChurn : public library {};

TEST_F(HookedUdpChurn, SocketsChurningThroughTheEngineLoseNoExchange) {
  ASSERT_TRUE(start());
  const uint64_t sends = nfapi::control::callback_count("udpSend");
  const uint64_t created = nfapi::control::callback_count("udpCreated");
  road::run_result r = road::run_program({road::bin_path("game.exe"), "--udp", "198.51.100.7:7001", "--churn", "5",
                                          "--threads", "8", "--timeout", "2000"},
                                         root_.string());
  EXPECT_EQ(r.status, 0) << r.out;
  ASSERT_EQ(r.out.rfind("udpchurn sockets=", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(" timed_out=0 wrong=0 "), std::string::npos) << r.out;
  const uint64_t made = nfapi::control::callback_count("udpCreated") - created;
  EXPECT_EQ(made, std::stoull(r.out.substr(r.out.find('=') + 1))) << "one endpoint for each socket";
  EXPECT_GE(nfapi::control::callback_count("udpSend") - sends, 5 * made) << "every datagram went to the engine";
  EXPECT_TRUE(kestest::Eventually("every endpoint of the program ended", [&] {
    return nfapi::control::callback_count("udpClosed") >= nfapi::control::callback_count("udpCreated");
  }));
}

}  // namespace
