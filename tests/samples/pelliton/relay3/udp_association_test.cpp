// The association handshake against the acceleration server stand-in when the ASSOCIATE reply
// arrives in pieces: the bytes of one reply are kept across reads until it is whole.
#include <gtest/gtest.h>

#include "../relay_harness.h"
#include "sockudp_handshake.h"

namespace {

using accel_sim::reply_shape;

const std::string kPw = "1234567890123456";

struct row {
  const char* name;
  reply_shape shape;
  uint8_t atyp;
  bool auth;
};

class UdpAssociation : public harness::engine_test, public ::testing::WithParamInterface<row> {};

TEST_P(UdpAssociation, ReplyInPiecesStillMakesTheAssociation) {
  accel_sim::options o;
  o.shape = GetParam().shape;
  o.delay_ms = 30;  // the pause between the reply's first 4 bytes and the rest
  o.reply_atyp = GetParam().atyp;
  o.conn_id = 0x0D0C0B0A;
  o.relay_port = 4321;
  if (GetParam().auth) {
    o.user = "u";
    o.password = kPw;
  }
  accel_sim::accel_server srv(o);
  ASSERT_TRUE(srv.start());
  server_config c = server_for(srv);
  auto s = std::make_shared<server>(c);
  ASSERT_TRUE(s->udp_associate(10));
  EXPECT_EQ(s->relay_port(), 4321);
  EXPECT_EQ(s->conn_id(), GetParam().atyp == 1 ? 0x0D0C0B0Au : 0u);
  ASSERT_TRUE(srv.wait_finished(1, 20000));
  auto t = srv.transcripts().at(0);
  EXPECT_TRUE(t.assoc_greeting);
  EXPECT_EQ(t.auth_received, GetParam().auth);
  EXPECT_EQ(t.reply_code, 0);
  EXPECT_TRUE(srv.errors().empty());
  s->uninit();
}

INSTANTIATE_TEST_SUITE_P(Shapes, UdpAssociation,
                         ::testing::Values(row{"split_10", reply_shape::split, 1, false},
                                           row{"split_10_auth", reply_shape::split, 1, true},
                                           row{"split_22", reply_shape::split, 4, true},
                                           row{"delayed", reply_shape::delayed, 1, true},
                                           row{"whole", reply_shape::whole, 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A refusal is seen from the reply's first bytes: no wait for the rest of a reply that fails.
TEST_F(UdpAssociation, RefusedReplyInPiecesFailsTheAssociation) {
  accel_sim::options o;
  o.shape = reply_shape::split;
  o.delay_ms = 30;
  o.reply_code = 1;
  accel_sim::accel_server srv(o);
  ASSERT_TRUE(srv.start());
  auto s = std::make_shared<server>(server_for(srv));
  EXPECT_FALSE(s->udp_associate(10));
  EXPECT_EQ(s->relay_port(), 0);
  s->uninit();
}

}  // namespace
