// A reset that follows the far side's answer, through the whole road: game.exe with nfhook.so
// preloaded uploads 20 MiB to a destination that answers 555 bytes once the upload begins and
// closes without reading the rest, so that its system resets the connection right behind the
// answer while the upload still flows. The acceleration server stand-in passes the reset on as a
// reset; the program must read every byte of the answer, then its end or the reset, as it would
// without the relay, on every connection.
#include <string>
#include <vector>

#include "../api/hooked_process.h"
#include "handler_fixture.h"
#include "road_destination.h"

using namespace fixture;
using road::destination;

namespace {

constexpr uint16_t kPort = 7004;  // 198.51.100.7:kPort leads to the destination
constexpr int kConnections = 100;
constexpr size_t kUpload = 20u << 20;

class EarlyAnswer : public library {};

TEST_F(EarlyAnswer, ReachesTheProgramWholeBeforeTheReset) {
  destination dest(destination::answers_early, "127.0.0.1", 0);
  ASSERT_GT(dest.port(), 0);
  route_to(kPort, dest.port());
  ASSERT_TRUE(start());
  // One program, the connections one after another: each is reset at its answer within moments.
  road::run_result r = road::run_program(
      {road::bin_path("game.exe"), "--tcp", "198.51.100.7:" + std::to_string(kPort), "--early-answer",
       std::to_string(kConnections), "--bytes", std::to_string(kUpload), "--answer",
       std::to_string(destination::kEarlyAnswer), "--timeout", "30000"},
      root_.string());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("early count=100 whole=100 "), std::string::npos) << r.out;
  EXPECT_EQ(dest.accepted(), kConnections);
}

}  // namespace
