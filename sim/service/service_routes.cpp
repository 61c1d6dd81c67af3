// The built-in routes: every request the client makes, answered from the sim's State.
#include <json/json.h>

#include "service_sim.h"

namespace simsvc {
namespace {

std::string Write(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  return Json::writeString(writer, value);
}


std::string PathOf(const std::string& url) {
  size_t scheme = url.find("://");
  size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return slash == std::string::npos ? "/" : url.substr(slash);
}

}  // namespace

void InstallBuiltinRoutes(ServiceSim& sim) {
  ServiceSim* s = &sim;
  sim.Route("POST", "/client/sso", [s](const Request& r) {
    std::string token = r.value.isObject() ? r.value.get("account_token", "").asString() : std::string();
    int32_t code = 0;
    for (const auto& entry : s->Snapshot().ssoCodes) {
      if (entry.first == token) code = entry.second;
    }
    Json::Value reply;
    reply["code"] = code;
    reply["msg"] = code == 0 ? "ok" : "refused";
    if (code == 0) reply["data"]["account_token"] = "web-" + token;
    return Answer::Coded(Write(reply));
  }, true);
  sim.Route("POST", "/client/updatetime", [s](const Request&) {
    State st = s->Snapshot();
    Json::Value reply;
    reply["code"] = 0;
    reply["msg"] = "ok";
    Json::Value& d = reply["data"];
    d["expired_time_stamp"] = static_cast<Json::Int64>(st.expiredTimeStamp);
    d["is_pay_price"] = 1;
    d["experience_expiry_time"] = "2026-12-20";
    d["mobile_num"] = "13800000000";
    d["is_auth_identity"] = 1;
    d["user_birthday"] = "2000-01-01";
    d["is_pay_user"] = 1;
    return Answer::Coded(Write(reply));
  }, true);
  auto setting = [s](const Request& r) {
    std::string keys = r.value.isObject() ? r.value.get("key_name", "").asString() : std::string();
    std::string data = keys.find("customer_") != std::string::npos
                           ? "[{\"key\":\"customer_link\",\"value\":\"https://www.kestrun.com/kf/\"},"
                             "{\"key\":\"customer_type\",\"value\":2},"
                             "{\"key\":\"customer_link_time_range\",\"value\":\"09:00-21:00\"}]"
                           : s->Snapshot().toolSettingData;
    return Answer::Coded("{\"code\":0,\"msg\":\"ok\",\"data\":" + data + "}");
  };
  sim.Route("POST", "/client/setting", setting, true);
  sim.Route("POST", "//client/setting", setting, true);
  sim.Route("POST", "/client/login/qrcode/url", [s](const Request&) {
    State st = s->Snapshot();
    Json::Value reply;
    reply["code"] = 0;
    reply["data"]["scene_str"] = st.qrScene;
    reply["data"]["qrcode"] = st.qrCode;
    return Answer::Coded(Write(reply));
  }, true);
  sim.Route("POST", "/client/user/check_card_rebuy",
            [s](const Request&) { return Answer::Coded(s->Snapshot().rebuyReply); }, true);
  sim.Route("POST", "/client/user/update_card_rebuy",
            [](const Request&) { return Answer::Coded("{\"code\":0,\"msg\":\"ok\"}"); }, true);
  sim.Route("GET", "/tools/system_time", [s](const Request&) {
    return Answer::Json("{\"code\":0,\"data\":{\"time\":\"" + s->Snapshot().systemTime + "\"}}");
  });
  sim.Route("GET", "/geoip2/index.php", [s](const Request&) { return Answer::Json(s->Snapshot().geoip); });
  sim.Route("GET", "/pc/pc_kestrun2020_buildnum.xml", [s](const Request&) {
    return Answer::Bytes(BuildNumXml(s->Snapshot().buildNum), "application/xml");
  });
  // The game list and the layout below base_game_lib_url, whatever its path.
  sim.Route("GET", "/*", [s](const Request& r) {
    State st = s->Snapshot();
    std::string lib = PathOf(st.buildNum.base_game_lib_url);
    if (r.path == lib + "/pc_kestrun2020_game_list_zh_CN.xml") {
      return Answer::Bytes(GameListXml(st.buildNum.base_remote_url, st.games), "application/xml");
    }
    for (const std::string& layout : st.buildNum.layouts) {
      if (r.path == lib + "/" + layout) return Answer::Bytes(st.layout, "text/plain");
    }
    return Answer::Status(404);
  });
  // Pictures and avatars: the service's own picture of that file name (game covers and icons,
  // adverts, banner slides); else one made up by extension. A name holding "notimage" is an
  // HTML page, "missing" a 404.
  auto picture = [](const Request& r) {
    if (r.path.find("missing") != std::string::npos) return Answer::Status(404);
    if (r.path.find("notimage") != std::string::npos) return Answer::Bytes(HtmlErrorPage(200), "text/html");
    bool jpeg = r.path.size() > 4 && r.path.compare(r.path.size() - 4, 4, ".jpg") == 0;
    std::string own = PictureFile(r.path.substr(r.path.rfind('/') + 1));
    if (!own.empty()) return Answer::Bytes(own, jpeg ? "image/jpeg" : "image/png");
    return jpeg ? Answer::Bytes(JpegBytes(), "image/jpeg") : Answer::Bytes(PngBytes(), "image/png");
  };
  sim.Route("GET", "/pic/*", picture);
  sim.Route("GET", "/avatar/*", picture);
}

}  // namespace simsvc
