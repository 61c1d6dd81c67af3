// Shared and reply records: defaults and copy rules; the start-up data load.
#include "datacenter/protodef.h"
#include "datacenter/shareddef.h"
#include "dc_fixture.h"

namespace dctest {
namespace {

TEST(Records, DefaultsOfNewRecords) {
  TabModeItem tab;
  EXPECT_EQ(tab.listKey, L"default");
  EXPECT_EQ(tab.tabId, -1);
  SelectAttribute choice;
  EXPECT_EQ(choice.id, 0);
  EXPECT_EQ(choice.kind, 0);
  LineRecord line;
  EXPECT_EQ(line.nodeId, -1);
  EXPECT_EQ(line.lineValueA, -1);
  EXPECT_EQ(line.lineValueB, 0);
  EXPECT_EQ(line.last, -1);
  STToolSetting tools;
  EXPECT_EQ(tools.code, -1);
  EXPECT_EQ(tools.user_time_color_value, 50);
  EXPECT_EQ(tools.free_download_time, 5);
  STGeoIP geo;
  EXPECT_EQ(geo.code, -1);
  EXPECT_EQ(geo.region_code, 1);
  EXPECT_EQ(STExpiredTime().code, -1);
  EXPECT_EQ(STWebToken().code, -1);
  EXPECT_EQ(CustomerSetting().code, -1);
  std::unique_ptr<STProtoBase> base(new STQrCodrUrl());  // destroyed through the base
  EXPECT_EQ(base->code, -1);
}

TEST(Records, CopiesAreDeepAndMovesEmptyTheSource) {
  GameInfo game;
  game.id = 3;
  game.title = L"title";
  game.areas.resize(2);
  GameInfo copy = game;
  copy.areas.clear();
  EXPECT_EQ(game.areas.size(), 2u);
  copy = copy;  // self-assignment keeps the record
  EXPECT_EQ(copy.title, L"title");

  SelectAttribute choice;
  choice.name = L"name";
  choice.id = 9;
  choice.lineValueA = 4;
  SelectAttribute moved = std::move(choice);
  EXPECT_EQ(moved.name, L"name");
  EXPECT_TRUE(choice.name.empty());  // NOLINT: moved-from strings are left empty
  EXPECT_EQ(choice.id, 9);
  EXPECT_EQ(choice.lineValueA, 4);

  CUserMgr account;
  account.m_token = "t";
  account.m_qrCode.qrcode = "q";
  CUserMgr accountCopy = account;
  account.m_qrCode.qrcode = "changed";
  EXPECT_EQ(accountCopy.m_qrCode.qrcode, "q");
}

class LocalDataLoadTest : public DataCenterTest {};

TEST_F(LocalDataLoadTest, SignedInAccountWithoutMobileNumberIsNotBound) {
  WriteBytes(programDir_ + "/datacenter/user.info",
             "{\"account_token\":\"tok\",\"kestrun_number\":42,\"is_bind\":1,\"user_name\":\"u\"}");
  dc_->LoadLocalData();
  // No location service and no cache: the host choice stays off.
  EXPECT_EQ(dc_->m_apiHostSelection.GetRegionIndex(), -1);
  EXPECT_TRUE(dc_->m_userMgr.m_bLogin);
  EXPECT_EQ(dc_->m_userMgr.m_number, 42);
  EXPECT_EQ(dc_->m_userMgr.is_bind, 0);
  ASSERT_TRUE(dc_->m_clientConfig.WaitForWrites(60000));  // the first keys go through the store's writer
  EXPECT_TRUE(fs::exists(programDir_ + "/datacenter/local_setting.ini"));
}

TEST_F(LocalDataLoadTest, NoSavedAccountLeavesNobodySignedIn) {
  dc_->LoadLocalData();
  EXPECT_FALSE(dc_->m_userMgr.m_bLogin);
  EXPECT_EQ(dc_->m_userMgr.m_number, 0);
  WriteBytes(programDir_ + "/datacenter/user.info", "{\"account_token\":\"\",\"kestrun_number\":7,\"is_bind\":1}");
  dc_->m_userMgr.init(dc_->m_userSession.GetDataRoot() + L"datacenter\\user.info");
  EXPECT_FALSE(dc_->m_userMgr.m_bLogin);  // an empty token is not a login
  EXPECT_EQ(dc_->m_userMgr.is_bind, 1);
}

}  // namespace
}  // namespace dctest
