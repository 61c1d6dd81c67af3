#include "documents.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <fstream>
#include <iterator>

namespace simsvc {

std::string XmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string GeoIpJson(int32_t region, const std::string& province, const std::string& isp) {
  return "{\"code\":0,\"msg\":\"ok\",\"data\":{\"region_code\":" + std::to_string(region) +
         ",\"mobile_code\":86,\"ip_address\":\"127.0.0.1\",\"isp\":\"" + isp + "\",\"province_code\":\"" + province +
         "\",\"latitude\":30.5,\"longitude\":114.25}}";
}

std::string BuildNumXml(const BuildNumDoc& doc) {
  // The document as the update host serves it: the root element "root" holding the marker
  // "buildnum" (the version check requires both), the addresses and the versions.
  std::string x = "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root>\n  <buildnum>1</buildnum>\n";
  auto text = [&](const char* name, const std::string& value) {
    x += std::string("  <") + name + ">" + XmlEscape(value) + "</" + name + ">\n";
  };
  text("base_game_lib_url", doc.base_game_lib_url);
  text("base_remote_url", doc.base_remote_url);
  text("base_pic_url", doc.base_pic_url);
  text("web_base_url", doc.web_base_url);
  text("web_base_url2", doc.web_base_url);
  text("gamelib_version", doc.gamelib_version);
  text("app_version", doc.app_version);
  text("min_upgrade_app_version", doc.min_upgrade_app_version);
  text("web_customer_service_url", "https://www.kestrun.com/kf/");
  text("feedback_url", "https://www.kestrun.com/feedback/");
  x += "  <layouts>\n";
  for (const std::string& name : doc.layouts) x += "    <item filename=\"" + XmlEscape(name) + "\"/>\n";
  x += "  </layouts>\n";
  auto labels = [&](const char* name, const std::vector<std::pair<std::string, std::string>>& list) {
    x += std::string("  <") + name + ">\n";
    for (const auto& l : list) {
      x += "    <label><zh_CN>" + XmlEscape(l.first) + "</zh_CN><en>" + XmlEscape(l.second) + "</en></label>\n";
    }
    x += std::string("  </") + name + ">\n";
  };
  labels("acc_game_label", doc.acc_labels);
  labels("host_acc_game_label", doc.host_labels);
  x += "  <regions>\n";
  x += "    <region code=\"0\"><apiurl><base_api_url>" + XmlEscape(doc.region0) + "</base_api_url></apiurl></region>\n";
  x += "    <region code=\"1\"><apiurl>";
  const char* names[] = {"base_api_url", "base_api_url2", "base_api_url3"};
  for (size_t i = 0; i < doc.region1.size() && i < 3; ++i) {
    x += std::string("<") + names[i] + ">" + XmlEscape(doc.region1[i]) + "</" + names[i] + ">";
  }
  x += "</apiurl></region>\n  </regions>\n</root>\n";
  return x;
}

std::string GameListXml(const std::string& baseRemoteUrl, const std::vector<GameDoc>& games) {
  std::string x = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root>\n  <base_remote_url>" + XmlEscape(baseRemoteUrl) +
                  "</base_remote_url>\n  <gamelist>\n";
  for (const GameDoc& g : games) {
    x += "    <game id=\"" + std::to_string(g.id) + "\" title=\"" + XmlEscape(g.title) + "\" include_region_codes=\"" +
         XmlEscape(g.region_codes) + "\" hot=\"1\" game_type=\"2\"";
    if (!g.game_label.empty()) x += " game_label=\"" + XmlEscape(g.game_label) + "\"";
    if (!g.small_image.empty()) x += " small_image=\"" + XmlEscape(g.small_image) + "\"";
    if (!g.background_image.empty()) x += " background_image=\"" + XmlEscape(g.background_image) + "\"";
    if (!g.cover_image.empty()) x += " game_cover_image=\"" + XmlEscape(g.cover_image) + "\"";
    if (!g.launch_config.empty()) x += " client_launch_config=\"" + g.launch_config + "\"";
    x += ">\n";
    for (const AreaDoc& a : g.areas) {
      x += "      <area area_id=\"" + std::to_string(a.area_id) + "\" title=\"" + XmlEscape(a.title) +
           "\" include_region_codes=\"" + XmlEscape(a.region_codes) + "\"";
      if (!a.area_image.empty()) x += " area_image=\"" + XmlEscape(a.area_image) + "\"";
      x += "/>\n";
    }
    x += "    </game>\n";
  }
  x += "  </gamelist>\n</root>\n";
  return x;
}

std::string LayoutIni() {
  return "[area_hn]\nfilter=gd,gx,hi\n[area_hb]\nfilter=bj,tj,he\n[area_hd]\nfilter=sh,js,zj\n[area_hz]\n"
         "filter=hb,hn,ha\n[area_xb]\nfilter=sn,gs\n[area_db]\nfilter=ln,jl\n[area_xn]\nfilter=sc,cq\n"
         "[area_zxs]\nfilter=bj,tj,sh,cq\n[lang_cn]\ngd=广东\nbj=北京\nsh=上海\nhb=湖北\nall=全部\n";
}

std::vector<GameDoc> MakeGames(int count) {
  std::vector<GameDoc> games;
  for (int i = 1; i <= count; ++i) {
    GameDoc g;
    g.id = 1000 + i;
    g.title = "Game " + std::to_string(i);
    g.region_codes = i % 4 == 0 ? "2" : "1,2";
    g.small_image = "pic/s" + std::to_string(g.id) + ".png";
    g.background_image = "pic/b" + std::to_string(g.id) + ".jpg";
    AreaDoc a;
    a.area_id = 1;
    a.title = "Area";
    a.area_image = "pic/a" + std::to_string(g.id) + ".png";
    g.areas.push_back(a);
    games.push_back(g);
  }
  return games;
}

std::vector<GameDoc> AccelerationGames() {
  struct Row {
    int32_t id;
    const char* title;
    const char* label;
    const char* launch;
    const char* regions;
  } rows[] = {
      {1001, "Game 1", "steam", "lauchurl=steam://rungameid/1001", "1,2"},
      {1002, "Game 2", "platform", "lauchurl=steam://rungameid/1002||com.epicgames.launcher://apps/g2", "1,2"},
      {1003, "Game 3", "origin", "", "1,2"},
      {1004, "Game 4", "uplay", "lauchurl=uplay://launch/1004/0", "1,2"},
      {1005, "Game 5", "epic", "", "1,2"},
      {1006, "Game 6", "steam", "", "2"},
  };
  const char* areas[] = {"电信一区", "网通二区", "国际服"};
  std::vector<GameDoc> games;
  for (const Row& r : rows) {
    GameDoc g;
    g.id = r.id;
    g.title = r.title;
    g.game_label = r.label;
    g.launch_config = r.launch;
    g.region_codes = r.regions;
    g.small_image = "pic/s" + std::to_string(g.id) + ".png";
    g.background_image = "pic/b" + std::to_string(g.id) + ".jpg";
    for (int i = 0; i < (r.id % 2 ? 3 : 2); ++i) {
      AreaDoc a;
      a.area_id = i + 1;
      a.title = areas[i];
      g.areas.push_back(a);
    }
    games.push_back(g);
  }
  return games;
}

void UseAccelerationLibrary(State& state) {
  state.games = AccelerationGames();
  state.buildNum.acc_labels = {{"平台", "platform"}, {"Steam", "steam"}, {"Origin", "origin"}, {"Uplay", "uplay"}, {"Epic", "epic"}};
}

State DefaultState() {
  State s;
  s.geoip = GeoIpJson(1, "HB", "China Telecom");
  s.games = MakeGames(3);
  s.layout = LayoutIni();
  s.toolSettingData =
      "[{\"key\":\"user_time_color_value\",\"value\":60},{\"key\":\"free_download_time\",\"value\":\"7\"},"
      "{\"key\":\"invite_switch\",\"value\":1},{\"key\":\"shoolnet_updatetime\",\"value\":\"2026-12-01 00:00:00\"}]";
  s.rebuyReply = "{\"code\":0,\"data\":{\"rebuy_log_id\":77,\"expire_time\":\"2099-01-01 00:00:00\",\"gift_status\":1,"
                 "\"gift_param\":3,\"package_info\":{\"price_id\":12}}}";
  return s;
}

namespace {
std::string PixbufBytes(int w, int h, uint32_t rgb, const char* type) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
  if (pixbuf == nullptr) return std::string();
  gdk_pixbuf_fill(pixbuf, (rgb << 8) | 0xff);
  gchar* buffer = nullptr;
  gsize size = 0;
  std::string out;
  if (gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, type, nullptr, nullptr)) out.assign(buffer, size);
  g_free(buffer);
  g_object_unref(pixbuf);
  return out;
}
}  // namespace

std::string PictureFile(const std::string& name) {
  if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_.") != std::string::npos ||
      name[0] == '.')
    return std::string();
  std::ifstream in(std::string(KESTRUN_SIM_PICTURES_DIR) + "/" + name, std::ios::binary);
  return in ? std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) : std::string();
}

std::string PngBytes(int w, int h, uint32_t rgb) { return PixbufBytes(w, h, rgb, "png"); }
std::string JpegBytes(int w, int h, uint32_t rgb) { return PixbufBytes(w, h, rgb, "jpeg"); }

std::string HtmlErrorPage(int status) {
  return "<!DOCTYPE html><html><head><title>" + std::to_string(status) + "</title></head><body><h1>Error " +
         std::to_string(status) + "</h1></body></html>";
}

}  // namespace simsvc
