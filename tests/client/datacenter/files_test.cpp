// Local data files: the file store's operations and the bound-games and recent-games files,
// as real files with exact bytes.
#include <pugixml.hpp>

#include "datacenter/cdbhelper.h"
#include "datacenter/clogichelper.h"
#include "dc_fixture.h"

namespace dctest {
namespace {

class FilesTest : public DataCenterTest {
 protected:
  void SetUp() override {
    DataCenterTest::SetUp();
    if (childRan_ || HasFatalFailure()) return;
    dc_->m_userSession.GetDataRoot();
  }
  UserSession& S() { return dc_->m_userSession; }
};

TEST_F(FilesTest, FileStoreReadsWritesAndMeasures) {
  CDBHelper::WriteFile("a\nb\n", L"text.dat");
  EXPECT_EQ(ReadBytes(DataFile("text.dat")), "a\r\nb\r\n");
  CDBHelper::WriteFile("", L"text.dat");  // empty data leaves the file
  EXPECT_EQ(ReadBytes(DataFile("text.dat")), "a\r\nb\r\n");
  EXPECT_EQ(CDBHelper::GetDataFileSize(L"text.dat"), 6);

  std::string read = "untouched";
  ASSERT_TRUE(CDBHelper::ReadDataFile(read, L"text.dat"));
  EXPECT_EQ(read, std::string("a\nb\n\0\0", 6));  // the file's byte length, zeros at the end

  CDBHelper::WriteBinaryFile(L"run.txt", "7\n");
  EXPECT_EQ(ReadBytes(DataFile("run.txt")), "7\n");

  WriteBytes(DataFile("empty.dat"), "");
  read = "untouched";
  EXPECT_FALSE(CDBHelper::ReadDataFile(read, L"empty.dat"));
  EXPECT_EQ(read, "untouched");
  EXPECT_EQ(CDBHelper::GetDataFileSize(L"empty.dat"), 0);
  EXPECT_EQ(CDBHelper::GetDataFileSize(L"missing.dat"), -1);
  EXPECT_FALSE(CDBHelper::ReadDataFile(read, L"missing.dat"));

  CDBHelper::DeleteDataFile(L"text.dat");
  EXPECT_FALSE(fs::exists(DataFile("text.dat")));
  // No temporary file is left beside the written ones.
  for (const auto& entry : fs::directory_iterator(programDir_ + "/datacenter")) {
    EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
  }
}

TEST_F(FilesTest, ReadGameContentAndStartPath) {
  std::string out = "untouched";
  EXPECT_FALSE(CDBHelper::ReadGameContent(out, L"nothing.json"));
  EXPECT_EQ(out, "untouched");
  std::string log = ReadBytes(programDir_ + "/log/Logic.log");
  EXPECT_NE(log.find("[ERROR]"), std::string::npos);
  EXPECT_NE(log.find(" CDBHelper::ReadGameContent file not exist."), std::string::npos);

  WriteBytes(programDir_ + "/Games/Seven/seven.exe", "MZ");
  WriteBytes(programDir_ + "/game_path.json",
             "[{\"game_id\":7,\"info\":{\"reg_name\":\"s\",\"reg_loaclpath\":\"C:\\\\Program Files (x86)\\\\Kestrun\\\\Games\\\\Seven\","
             "\"reg_relativepath\":\"seven.exe\",\"game_plate\":\"\"}},"
             "{\"game_id\":8,\"info\":{\"reg_loaclpath\":\"C:\\\\Gone\",\"reg_relativepath\":\"gone.exe\"}}]");
  std::wstring path = L"untouched";
  ASSERT_TRUE(CDBHelper::GetGameStartPath(7, path));
  EXPECT_EQ(path, L"C:\\Program Files (x86)\\Kestrun\\Games\\Seven\\seven.exe");
  ASSERT_TRUE(CDBHelper::GetGameStartPath(8, path));  // recorded path no longer exists
  EXPECT_EQ(path, L"");
  fs::remove(programDir_ + "/game_path.json");
  path = L"untouched";
  EXPECT_FALSE(CDBHelper::GetGameStartPath(7, path));
  EXPECT_EQ(path, L"untouched");
}

TEST_F(FilesTest, BoundGamesExactBytesAndRoundTrip) {
  dc_->m_userMgr.m_number = -12;
  LineRecord a;
  a.gameId = 7;
  a.serverId = 3;
  a.createdServerId = 3;
  a.nodeId = 25;
  a.nodeName = L"节点\x01one\nline";  // separator and line break cannot split the line
  a.serverName = L"server";
  a.lineValueA = 4;
  a.lineValueB = 1;
  LineRecord dup = a;
  dup.nodeName = L"duplicate";
  LineRecord b = a;
  b.serverId = 4;
  b.createdServerId = 4;
  b.nodeName = L"";
  b.text2 = L"two";
  b.text3 = L"three";
  S().m_lineRecords = {a, dup, b};
  S().m_gameToServer = {{9, 2}, {7, 3}};
  // As read from this account's file, which may hold one game and server twice.
  S().m_bindGamesOwner = S().m_bindGamesRead = -12;
  S().SaveBindGames();
  std::string expected =
      "7\x01" "3\x01" "3\x01" "25\x01" "\xe8\x8a\x82\xe7\x82\xb9 one line\x01\x01\x01server\x01" "4\x01" "1\r\r\n"
      "7\x01" "4\x01" "4\x01" "25\x01\x01two\x01three\x01server\x01" "4\x01" "1\r\r\n"
      "7\x01" "3\r\r\n"
      "9\x01" "2";
  EXPECT_EQ(ReadBytes(DataFile("bind_game_-12.dat")), expected);

  S().m_lineRecords.clear();
  S().m_gameToServer.clear();
  S().LoadBindGames();
  ASSERT_EQ(S().m_lineRecords.size(), 2u);
  const LineRecord& r = S().m_lineRecords[1];
  EXPECT_EQ(r.gameId, 7);
  EXPECT_EQ(r.serverId, 4);
  EXPECT_EQ(r.createdServerId, 4);
  EXPECT_EQ(r.nodeId, 25);  // the saved node id comes back as the node id
  EXPECT_EQ(r.nodeName, L"");
  EXPECT_EQ(r.text2, L"two");
  EXPECT_EQ(r.text3, L"three");
  EXPECT_EQ(r.serverName, L"server");
  EXPECT_EQ(r.lineValueA, 4);
  EXPECT_EQ(r.lineValueB, 1);
  EXPECT_EQ(r.last, -1);
  EXPECT_EQ(S().m_lineRecords[0].nodeName, L"节点 one line");
  EXPECT_EQ(S().m_gameToServer, (std::map<int32_t, int32_t>{{7, 3}, {9, 2}}));

  // Nothing to save leaves the previous file.
  S().m_lineRecords.clear();
  S().m_gameToServer.clear();
  S().SaveBindGames();
  EXPECT_EQ(ReadBytes(DataFile("bind_game_-12.dat")), expected);
}

TEST_F(FilesTest, BoundGamesLoadEdgeCases) {
  dc_->m_userMgr.m_number = 5;
  struct Row {
    std::string bytes;
    size_t records;
    std::map<int32_t, int32_t> map;
  };
  for (const Row& row : {
           Row{"12\x01" "34", 0, {{12, 34}}},
           Row{"1\x01" "2\x01" "3", 0, {}},
           Row{"x\x01y", 0, {{0, 0}}},
           Row{"1\x01" "2\x01" "3\x01" "4\x01n\x01t\x01u\x01s", 1, {}},
           Row{"\r\n\r\n12\x01" "34\r\n", 0, {{12, 34}}},
       }) {
    WriteBytes(DataFile("bind_game_5.dat"), row.bytes);
    S().m_lineRecords.assign(3, LineRecord());
    S().m_bindGamesOwner = 99;  // lines left by another account are replaced
    S().LoadBindGames();
    EXPECT_EQ(S().m_lineRecords.size(), row.records);
    EXPECT_EQ(S().m_gameToServer, row.map);
  }

  // A line this account chose before the reload after its login is kept over the file's.
  WriteBytes(DataFile("bind_game_5.dat"), std::string("7\x01" "2\x01" "2\x01" "3\x01n\x01\x01\x01s"));
  S().m_lineRecords.clear();
  S().m_bindGamesOwner = 0;
  S().SetLineRecord(8, 4, 6, L"", L"chosen", 0);
  S().LoadBindGames();
  ASSERT_EQ(S().m_lineRecords.size(), 2u);
  EXPECT_EQ(S().m_lineRecords[0].gameId, 7);
  EXPECT_EQ(S().m_lineRecords[1].gameId, 8);
  EXPECT_EQ(S().m_lineRecords[1].nodeName, L"chosen");
  S().m_bindGamesOwner = 99;

  // Above 1 MiB the file is damaged: deleted, one default record.
  WriteBytes(DataFile("bind_game_5.dat"), std::string(1048577, 'x'));
  S().LoadBindGames();
  EXPECT_FALSE(fs::exists(DataFile("bind_game_5.dat")));
  ASSERT_EQ(S().m_lineRecords.size(), 1u);
  EXPECT_EQ(S().m_lineRecords[0].nodeId, -1);
  S().m_bindGamesOwner = 99;
  WriteBytes(DataFile("bind_game_5.dat"), std::string(1048576, 'x'));  // exactly 1 MiB is read
  S().LoadBindGames();
  EXPECT_TRUE(fs::exists(DataFile("bind_game_5.dat")));
  EXPECT_TRUE(S().m_lineRecords.empty());

  // Nobody signed in: nothing written, the session emptied.
  dc_->m_userMgr.m_number = 0;
  S().m_lineRecords.assign(1, LineRecord());
  S().m_gameToServer[1] = 1;
  S().SaveBindGames();
  EXPECT_FALSE(fs::exists(DataFile("bind_game_0.dat")));
  S().LoadBindGames();
  EXPECT_TRUE(S().m_lineRecords.empty());
  EXPECT_TRUE(S().m_gameToServer.empty());
}

// The exit may come before the after-login step read the account's file: the save reads it
// first, puts the lines this account made since its sign-in over it (a line of the same game
// and server replaces the file's, the map entry of the game follows the last start) and drops
// lines another account left in memory, so no record of the file is lost.
TEST_F(FilesTest, SavingBeforeTheFileWasReadKeepsItsRecords) {
  dc_->m_userMgr.m_number = 5;
  const std::string file = std::string("7\x01" "2\x01" "2\x01" "3\x01n\x01\x01\x01s\x01-1\x01" "0\r\r\n") +
                           "8\x01" "4\x01" "4\x01" "6\x01old\x01\x01\x01\x01-1\x01" "0\r\r\n" +
                           "7\x01" "2\r\r\n" "8\x01" "4";
  struct Row {
    const char* name;
    int32_t owner;        // the account whose lines are in memory
    std::string expected;
  };
  const Row rows[] = {
      {"this account's lines", 5,
       std::string("7\x01" "2\x01" "2\x01" "3\x01n\x01\x01\x01s\x01-1\x01" "0\r\r\n") +
           "8\x01" "4\x01" "4\x01" "6\x01old\x01\x01\x01\x01-1\x01" "0\r\r\n" +
           "7\x01" "9\x01" "9\x01" "11\x01" "chosen\x01\x01\x01\x01-1\x01" "0\r\r\n" +
           "7\x01" "9\r\r\n" "8\x01" "4"},
      {"another account's lines", 99, file},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    WriteBytes(DataFile("bind_game_5.dat"), file);
    {
      std::lock_guard<std::recursive_mutex> lock(S().m_lock);
      S().m_lineRecords.clear();
      S().m_gameToServer.clear();
      S().m_bindGamesRead = r.owner == 5 ? 0 : 99;
      S().m_bindGamesOwner = r.owner;
      S().SetLineRecord(7, 9, 11, L"", L"chosen", 0);
      S().m_gameToServer[7] = 9;
    }
    S().SaveBindGames();
    EXPECT_EQ(ReadBytes(DataFile("bind_game_5.dat")), r.expected);
  }
  // Once read, the records in memory are the file's and are written as they are.
  S().LoadBindGames();
  S().m_lineRecords.resize(1);
  S().m_gameToServer.erase(8);
  S().SaveBindGames();
  EXPECT_EQ(ReadBytes(DataFile("bind_game_5.dat")),
            std::string("7\x01" "2\x01" "2\x01" "3\x01n\x01\x01\x01s\x01-1\x01" "0\r\r\n") + "7\x01" "2");
}

TEST_F(FilesTest, UserRecentGamesFile) {
  dc_->m_userMgr.m_number = 42;
  S().m_userRecentGames = {3, 5, 7};
  EXPECT_EQ(CLogicHelper::SaveUserRecentGames(5), 2);
  EXPECT_EQ(ReadBytes(DataFile("recent_game_42.dat")), "3,7");
  EXPECT_EQ(CLogicHelper::SaveUserRecentGames(3), 1);
  EXPECT_EQ(CLogicHelper::SaveUserRecentGames(7), 0);
  EXPECT_EQ(ReadBytes(DataFile("recent_game_42.dat")), " ");
  WriteBytes(DataFile("recent_game_42.dat"), "9,3,9,-4");
  S().m_userRecentGames = {3};
  CLogicHelper::LoadUserRecentGames();
  EXPECT_EQ(S().m_userRecentGames, (std::list<int32_t>{3, 9, -4}));
}

TEST_F(FilesTest, SpeedAddressFromStatusOrStartAccFile) {
  CEngineLogicHelper& bridge = dc_->m_engineLogicHelper;
  EXPECT_EQ(bridge.LoadStartAccInfo(), "");
  WriteBytes(DataFile("startacc.dat"), "{\"game\":7,\"speed_ip\":\"10.0.0.1\",\"port\":5}");
  EXPECT_EQ(bridge.LoadStartAccInfo(), "10.0.0.1");
  WriteBytes(DataFile("startacc.dat"), "{\"speed_ip\":\"10.9.9.9\"}");
  EXPECT_EQ(bridge.LoadStartAccInfo(), "10.0.0.1");  // kept: the file is not read again
  bridge.SetSpeedAddress("");
  WriteBytes(DataFile("startacc.dat"), "{\"speed_ip\":\"123456789012345678901234\"}");
  EXPECT_EQ(bridge.LoadStartAccInfo(), "12345678901234567890");
  bridge.SetSpeedAddress("");
  for (const char* bytes : {"", "{\"other\":1}", "not json"}) {
    WriteBytes(DataFile("startacc.dat"), bytes);
    EXPECT_EQ(bridge.LoadStartAccInfo(), "") << bytes;
  }
}

}  // namespace
}  // namespace dctest

namespace dctest {
namespace {

TEST(FileStoreHelpers, XmlNodeTextAndDownloadWriter) {
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string("<root><base_pic_url>https://pic/\xe5\x9b\xbe</base_pic_url><empty/></root>"));
  pugi::xml_node node = doc.child("root").child("base_pic_url");
  EXPECT_EQ(GetXmlNodeText(node), L"https://pic/图");
  EXPECT_EQ(GetXmlNodeTextUtf8(node), "https://pic/\xe5\x9b\xbe");
  EXPECT_EQ(GetXmlNodeText(doc.child("root").child("empty")), L"");
  EXPECT_EQ(GetXmlNodeText(pugi::xml_node()), L"");  // a node of no document

  char path[] = "/tmp/kestrun_curlwrite_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  FILE* file = fopen(path, "wb");
  char block[] = "abcdef";
  EXPECT_EQ(CurlWriteToFile(block, 2, 3, file), 3u);
  fclose(file);
  EXPECT_EQ(ReadBytes(path), "abcdef");
  unlink(path);
}

}  // namespace
}  // namespace dctest
