// Built-in routes of the tools interface, news, reports and uploads: default answers that a
// test replaces with scripted ones (ServiceSim::Script) where a case needs another reply.
#include <atomic>
#include <memory>

#include "service_sim.h"

namespace simsvc {

void InstallToolsRoutes(ServiceSim& sim) {
  sim.Route("GET", "/tools/conflict/process/list", [](const Request&) {
    return Answer::Json(R"({"code":0,"data":["Conflict.exe","其他程序.exe"]})");
  });
  sim.Route("GET", "/tools/advertise/list", [](const Request& r) {
    if (r.query.find("group=startacc_qq") == std::string::npos) return Answer::Json(R"({"code":0,"data":[]})");
    return Answer::Json(R"({"code":0,"data":[{"group":"other","title":"x","url":"https://www.kestrun.com/x"},)"
                        R"({"group":"startacc_qq","title":"加速礼包","url":"https://www.kestrun.com/gift"}]})");
  });
  // The news list as the service answers it: the count, the page and each announcement with its
  // summary and its publishing date, whole and in parts.
  sim.Route("GET", "/api/news", [](const Request&) {
    return Answer::Json(R"({"code":0,"msg":"ok","data":{"total":3,"current_page":1,"list":[)"
                        R"({"id":11,"title":"维护公告","summary":"服务器例行维护","publish_time":"2026-12-09 10:00:00",)"
                        R"("publish_time_year":"2026","publish_time_month":"12","publish_time_day":"09"},)"
                        R"({"id":12,"title":"新游上线","summary":"新游戏加入加速列表","publish_time":"2026-12-05 18:30:00",)"
                        R"("publish_time_year":"2026","publish_time_month":"12","publish_time_day":"05"},)"
                        R"({"id":13,"title":"周末活动","summary":"周末充值赠送时长","publish_time":"2026-12-01 09:00:00",)"
                        R"("publish_time_year":"2026","publish_time_month":"12","publish_time_day":"01"}]}})");
  });
  sim.Route("GET", "/api/news/*", [](const Request& r) {
    std::string id = r.path.substr(std::string("/api/news/").size());
    return Answer::Json("{\"code\":0,\"data\":{\"id\":" + id + ",\"content\":\"公告正文\"}}");
  });
  auto uploadReply = [](const Request&) { return Answer::Json(R"({"code":0,"msg":"ok"})"); };
  sim.Route("POST", "/tools/user/crash/report", uploadReply);
  sim.Route("POST", "/tools/user/error_report", uploadReply);
  // Each stored picture gets a path of its own.
  auto imageCount = std::make_shared<std::atomic<int>>(0);
  auto imageUpload = [imageCount](const Request&) {
    const std::string name = "Error_Image/" + std::to_string(++*imageCount) + ".png";
    return Answer::Json("{\"code\":0,\"data\":{\"file_path\":\"" + name + "\"}}");
  };
  sim.Route("POST", "/tools/upload", imageUpload);
  sim.Route("POST", "//tools/upload", imageUpload);
  // The download address of a game: a file of the download host (FileServer).
  sim.Route("POST", "/client/game/file/download", [](const Request& r) {
    int gameId = r.value.isObject() ? r.value.get("game_id", 0).asInt() : 0;
    return Answer::Coded("{\"code\":0,\"msg\":\"ok\",\"data\":{\"download_url\":\"https://down.kestrun.com/files/game_" +
                         std::to_string(gameId) + ".zip?sig=abc\",\"is_free\":true}}");
  }, true);
}

}  // namespace simsvc
