// Builders of everything the stand-in service hands out: the location reply, the build-number
// document, the game list, the layout file, real PNG and JPEG pictures and an HTML error page,
// and State, the documents and replies that the built-in routes serve.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace simsvc {

struct AreaDoc {
  int32_t area_id = 0;
  std::string title;
  std::string region_codes = "1";
  std::string area_image;  // relative to base_remote_url; empty: attribute left out
};

struct GameDoc {
  int32_t id = 0;
  std::string title;
  std::string region_codes = "1";
  std::string game_label;
  std::string small_image;       // relative to base_remote_url
  std::string background_image;
  std::string cover_image;
  std::string launch_config;
  std::vector<AreaDoc> areas;
};

struct BuildNumDoc {
  std::string base_game_lib_url = "https://res.kestrun.com/gamelib";
  std::string base_remote_url = "https://res.kestrun.com/";
  std::string base_pic_url = "https://res.kestrun.com/pic";
  std::string web_base_url = "https://www.kestrun.com/web/";
  std::string gamelib_version = "20261213";
  std::string app_version = "3.1.0.5";
  // The oldest client the service still accepts (the version check reads it).
  std::string min_upgrade_app_version = "3.0.0.0";
  std::vector<std::string> layouts = {"layout_v2.ini"};
  std::vector<std::pair<std::string, std::string>> acc_labels = {{"Steam", "steam"}};
  std::vector<std::pair<std::string, std::string>> host_labels = {{"主机", "xbox"}};
  std::string region0 = "https://api.kestrun.com/";
  std::vector<std::string> region1 = {"https://api3.kestrun.com/", "https://api2.kestrun.com/"};
};

struct State {
  std::string geoip;             // the location reply
  BuildNumDoc buildNum;
  std::vector<GameDoc> games;
  std::string layout;            // the layout INI text
  std::string systemTime = "2026-12-13 12:00:00";
  // client/sso: token -> reply code (absent: 0 and a web token "web-" + token)
  std::vector<std::pair<std::string, int32_t>> ssoCodes;
  int64_t expiredTimeStamp = 86400;
  std::string toolSettingData;   // JSON array text of {"key","value"}
  std::string qrScene = "scene-1";
  std::string qrCode = "https://www.kestrun.com/qr/ticket-abc";
  std::string rebuyReply;        // decoded check_card_rebuy reply
};

State DefaultState();
std::string GeoIpJson(int32_t region, const std::string& province, const std::string& isp);
std::string BuildNumXml(const BuildNumDoc& doc);
std::string GameListXml(const std::string& baseRemoteUrl, const std::vector<GameDoc>& games);
std::string LayoutIni();
// `count` games with one area each, every fourth for region 2 only.
std::vector<GameDoc> MakeGames(int count);
// The acceleration road's library: games under every tab label (平台, Steam, Origin, Uplay, Epic)
// with two or three areas each, launch configurations with one and with two entries ("||"),
// and a game for region 2 only; applied to a State with its labels by UseAccelerationLibrary.
std::vector<GameDoc> AccelerationGames();
void UseAccelerationLibrary(State& state);
// Real picture bytes of a w x h image in one colour.
// The bytes of the service's own picture `name` ("b1001.jpg", "ad_acc1.png": rendered at build
// time into the sim_pictures folder); "" when it has none of that name.
std::string PictureFile(const std::string& name);
std::string PngBytes(int w = 4, int h = 4, uint32_t rgb = 0x3366cc);
std::string JpegBytes(int w = 4, int h = 4, uint32_t rgb = 0xcc6633);
std::string HtmlErrorPage(int status);
std::string XmlEscape(const std::string& text);

}  // namespace simsvc
