// The reply and document parsers, one table per document.
#include <gtest/gtest.h>

#include "datacenter/clogichelper.h"
#include "datacenter/cprotohelper.h"
#include "datacenter/cusermgr.h"
#include "datacenter/usersession.h"
#include "documents.h"

namespace {

TEST(GamePaths, ParseGameRegPathsTable) {
  const std::string text =
      "[{\"game_id\":5,\"info\":{\"reg_loaclpath\":\" D:\\\\Games\\\\A \",\"reg_relativepath\":\"a.exe\"}},"
      " {\"game_id\":5,\"info\":{\"reg_loaclpath\":\"D:\\\\Second\",\"reg_relativepath\":\"b.exe\"}},"
      " {\"game_id\":\"6\",\"info\":{\"reg_loaclpath\":\"E:\\\\Six\",\"reg_relativepath\":\"\"}},"
      " {\"game_id\":7.9,\"info\":{\"reg_loaclpath\":\" \\t \",\"reg_relativepath\":\"c.exe\"}},"
      " {\"game_id\":\"eight\",\"info\":{\"reg_loaclpath\":\"F:\\\\Zero\",\"reg_relativepath\":\"z.exe\"}}]";
  struct Row {
    int32_t id;
    bool result;
    std::string out;
  };
  for (const Row& row : {Row{5, true, "D:\\Games\\A\\a.exe"}, Row{6, true, "E:\\Six\\"}, Row{7, true, ""},
                         Row{0, true, "F:\\Zero\\z.exe"}, Row{9, true, "untouched"}}) {
    std::string out = "untouched";
    EXPECT_EQ(CProtoHelper::ParseGameRegPaths(row.id, text, out), row.result) << row.id;
    EXPECT_EQ(out, row.out) << row.id;
  }
  std::string out = "untouched";
  EXPECT_FALSE(CProtoHelper::ParseGameRegPaths(5, "{not json", out));
  EXPECT_TRUE(CProtoHelper::ParseGameRegPaths(5, "[]", out));
  EXPECT_EQ(out, "untouched");
}

TEST(GeoIp, ParseGeoIPTable) {
  struct Row {
    std::string text;
    bool result;
    int32_t region;
    std::string province;
    double latitude;
    int isp;
  };
  std::vector<Row> rows = {
      {"{\"code\":0,\"data\":{\"region_code\":2,\"province_code\":\"GD\",\"latitude\":1.5,\"isp\":\"China Mobile\"}}",
       true, 2, "gd", 1.5, 2},
      {"{\"code\":0,\"data\":{\"region_code\":0,\"province_code\":\"sh\"}}", true, 1, "GD", 0, 0},
      {"{\"code\":5}", true, 1, "GD", 0, 0},
      {"{\"data\":{\"region_code\":\"3\",\"latitude\":30,\"isp\":\" UNICOM \"}}", true, 3, "", 0, 1},
      {"{\"data\":[1,2]}", true, 9, "keep", 9, 9},
      {"not json", false, 9, "keep", 9, 9},
      {"", false, 9, "keep", 9, 9},
  };
  for (const Row& row : rows) {
    STGeoIP geo;
    geo.region_code = 9;
    geo.province_code = "keep";
    geo.latitude = 9;
    geo.isp_class = 9;
    EXPECT_EQ(CProtoHelper::ParseGeoIP(row.text, geo), row.result) << row.text;
    EXPECT_EQ(geo.region_code, row.region) << row.text;
    EXPECT_EQ(geo.province_code, row.province) << row.text;
    EXPECT_EQ(geo.latitude, row.latitude) << row.text;
    EXPECT_EQ(geo.isp_class, row.isp) << row.text;
  }
}

TEST(BuildNum, DocumentFieldsListsAndRegionOrder) {
  simsvc::BuildNumDoc doc;
  doc.region1 = {"https://a/", "https://b/", "https://c/"};
  doc.layouts = {"first.ini", "second.ini"};
  doc.acc_labels = {{"平台甲", "alpha"}};
  std::string xml = simsvc::BuildNumXml(doc);
  for (uint32_t draw : {0u, 1u}) {
    BuildNumberInfo info;
    ASSERT_TRUE(CProtoHelper::ParseBuildNum(xml, info, draw));
    EXPECT_EQ(info.base_game_lib_url, "https://res.kestrun.com/gamelib");
    EXPECT_EQ(info.gamelib_version, L"20261213");
    EXPECT_EQ(info.layouts, (std::vector<std::string>{"first.ini", "second.ini"}));
    ASSERT_EQ(info.acc_game_labels.size(), 1u);
    EXPECT_EQ(info.acc_game_labels[0].first, L"平台甲");
    EXPECT_EQ(info.acc_game_labels[0].second, "alpha");
    EXPECT_EQ(info.apiurl_region0, L"https://api.kestrun.com/");
    if (draw == 0) {
      EXPECT_EQ(info.apiurls_region1, (std::vector<std::wstring>{L"https://a/", L"https://b/", L"https://c/"}));
    } else {
      EXPECT_EQ(info.apiurls_region1, (std::vector<std::wstring>{L"https://b/", L"https://a/", L"https://c/"}));
    }
  }
  // Only base_api_url and base_api_url3; a label without "en"; a layout without a file name;
  // two region-1 entries; regions of other codes and without apiurl are ignored.
  const std::string odd =
      "\xEF\xBB\xBF<r><layouts><x/></layouts><host_acc_game_label><l><zh_CN>主机</zh_CN></l></host_acc_game_label>"
      "<regions><e code=\"1\"><apiurl><base_api_url>https://a/</base_api_url><base_api_url3>https://c/</base_api_url3>"
      "</apiurl></e><e code=\"2\"><apiurl><base_api_url>https://z/</base_api_url></apiurl></e><e code=\"1\"/>"
      "<e code=\"1\"><apiurl><base_api_url2>https://d/</base_api_url2></apiurl></e></regions></r>";
  BuildNumberInfo info;
  ASSERT_TRUE(CProtoHelper::ParseBuildNum(odd, info, 1));
  EXPECT_EQ(info.apiurls_region1, (std::vector<std::wstring>{L"https://a/", L"https://c/", L"https://d/"}));
  EXPECT_EQ(info.layouts, (std::vector<std::string>{""}));
  ASSERT_EQ(info.host_acc_game_labels.size(), 1u);
  EXPECT_EQ(info.host_acc_game_labels[0].second, "");
  BuildNumberInfo untouched;
  untouched.base_pic_url = "kept";
  EXPECT_FALSE(CProtoHelper::ParseBuildNum("<not xml", untouched, 0));
  EXPECT_EQ(untouched.base_pic_url, "kept");
}

TEST(GameList, RegionFilterLabelsAttributesAndLaunchAddress) {
  const std::string xml =
      "<root><base_remote_url>https://r/</base_remote_url><gamelist>"
      "<g id=\"1\" include_region_codes=\"1\" small_image=\"s.png\" background_image=\"b.jpg\" game_cover_image=\"c.jpg\""
      " client_launch_config=\"x;LauchUrl=abc&#10;def\">"
      "<a area_id=\"10\" include_region_codes=\"1,2\" area_image=\"a.png\"/><a area_id=\"0\" include_region_codes=\"1\"/>"
      "<a include_region_codes=\"1\"/><a area_id=\"11\" include_region_codes=\"11\"/></g>"
      "<g id=\"2\" include_region_codes=\"1,2\" client_launch_config=\"lauchurl=abcdef\" small_image=\"\"/>"
      "<g id=\"3\" include_region_codes=\"11\"/><g id=\"4\" include_region_codes=\"21\"/>"
      "<g id=\"5\" include_region_codes=\"2,3\"/><g id=\"6\"/>"
      "<g  ID =\"7\" Include_Region_Codes=\"3, 1\" TITLE=\"T&amp;T\" hot=\"5x\"/>"
      "</gamelist></root>";
  std::string base;
  std::vector<GameInfo> games;
  ASSERT_TRUE(CProtoHelper::ParseGameListXml(xml, 1, base, games));
  EXPECT_EQ(base, "https://r/");
  std::vector<int32_t> ids;
  for (const GameInfo& g : games) ids.push_back(g.id);
  // Whole numbers of the list: 11 and 21 are not region 1.
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 7}));
  const GameInfo& one = games[0];
  EXPECT_EQ(one.small_image, "https://r/s.png");
  EXPECT_EQ(one.background_image, "https://r/c.jpg");  // the cover is the display copy
  EXPECT_EQ(one.text21, "https://r/b.jpg");            // the plain copy keeps the background
  EXPECT_EQ(one.text30, "abc");
  ASSERT_EQ(one.areas.size(), 1u);
  EXPECT_EQ(one.areas[0].area_id, 10);
  EXPECT_EQ(one.areas[0].area_image, "https://r/a.png");
  EXPECT_EQ(games[1].text30, "abcdef");
  EXPECT_EQ(games[1].small_image, "");
  EXPECT_EQ(games[2].title, L"T&T");
  EXPECT_EQ(games[2].hot, 5);
  games.clear();
  EXPECT_TRUE(CProtoHelper::ParseGameListXml("<broken", 1, base, games));
  EXPECT_TRUE(games.empty());
}

TEST(Settings, ToolSettingTable) {
  STToolSetting record;
  ASSERT_TRUE(CProtoHelper::ToolSettingInfo(
      "{\"code\":0,\"msg\":\"ok\",\"data\":[{\"key\":\" invite_switch \",\"value\":\"1\"},{\"key\":\"INVITE_SWITCH\","
      "\"value\":7},{\"key\":\"free_download_time\",\"value\":2},{\"key\":\"free_download_time\",\"value\":3},"
      "{\"key\":\"shoolnet_updatetime\",\"value\":\" 2026-12-01 00:00:00 \"},{\"key\":5,\"value\":1}]}",
      record));
  EXPECT_EQ(record.code, 0);
  EXPECT_EQ(record.invite_switch, 1);
  EXPECT_EQ(record.free_download_time, 3);
  EXPECT_EQ(record.updater_text, "2026-12-01 00:00:00");
  EXPECT_EQ(record.user_time_color_value, 50);
  STToolSetting second;
  ASSERT_TRUE(CProtoHelper::ToolSettingInfo("{\"code\":3}", second));
  EXPECT_EQ(second.code, 3);
  EXPECT_EQ(second.free_download_time, 5);
  EXPECT_FALSE(CProtoHelper::ToolSettingInfo("not json", second));
  EXPECT_FALSE(CProtoHelper::ToolSettingInfo("", second));

  ProblemTypeSetting customer;
  EXPECT_TRUE(CProtoHelper::ProblemTypeInfo("not json", customer));
  EXPECT_EQ(customer.code, -1);
  EXPECT_FALSE(CProtoHelper::ProblemTypeInfo("{\"code\":0,\"data\":{}}", customer));
  EXPECT_EQ(customer.code, 0);
  EXPECT_TRUE(CProtoHelper::ProblemTypeInfo(
      "{\"code\":0,\"data\":[{\"key\":\"customer_type\",\"value\":\"2\"},{\"key\":\"customer_link_time_range\","
      "\"value\":\"09:00-21:00\"}]}",
      customer));
  EXPECT_EQ(customer.customer_type, 2);
  EXPECT_EQ(customer.customer_link_time_range, "09:00-21:00");
}

TEST(FileNames, GetFileNameOfPathTable) {
  struct Row {
    std::string in, out;
  };
  for (const Row& row : {Row{"https://r/pic/a.png", "a.png"}, Row{"https://r/pic/a;b;c.png", "a.png"},
                         Row{"https://r/pic/;;a.png", ";;a.png"}, Row{"C:\\x\\y.jpg", "y.jpg"},
                         Row{"https://r/p/a.png?v=1.2", "a.png?v=1.2"}, Row{"https://r/p/noext", "noext"}, Row{"", ""}}) {
    EXPECT_EQ(GetFileNameOfPath(row.in), row.out) << row.in;
  }
  EXPECT_EQ(GetFileNameOfPathW(L"https://r/图片/头像.png"), L"头像.png");
}

}  // namespace
