// The web host of the stand-in service as the account pages use it: the pages byte for byte over
// verified HTTPS, the sign-in and account requests coded with the client's codec (what the
// pages get from the bridge's "encrypt" and give to its "decrypt"), CORS for the local page
// server only, scripted faults, and the service's own pictures (game covers and icons, adverts,
// banner slides).
#include <curl/curl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "datacenter/cprotohelper.h"
#include "service_sim.h"
#include "web_routes.h"

namespace {

using simsvc::Answer;

struct Reply {
  CURLcode result = CURLE_OK;
  long status = 0;
  std::string body;
  std::vector<std::string> headers;
  std::string Header(const std::string& name) const {
    for (const std::string& line : headers) {
      if (line.size() > name.size() + 1 && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
          line[name.size()] == ':') {
        std::string value = line.substr(name.size() + 1);
        value.erase(0, value.find_first_not_of(' '));
        value.erase(value.find_last_not_of("\r\n ") + 1);
        return value;
      }
    }
    return std::string();
  }
};

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}
size_t CollectHeader(char* data, size_t size, size_t n, void* out) {
  static_cast<std::vector<std::string>*>(out)->emplace_back(data, size * n);
  return size * n;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class WebRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sim_.Start()); }
  void TearDown() override { sim_.Stop(); }

  // One request through libcurl with the sim's CA, every service host name mapped to its listener.
  Reply Call(const std::string& method, const std::string& url, const std::string& body = std::string(),
             const std::vector<std::string>& headers = {}, const std::string& caFile = std::string()) {
    Reply reply;
    CURL* curl = curl_easy_init();
    curl_slist* connectTo = nullptr;
    for (const std::string& entry : sim_.ConnectTo()) connectTo = curl_slist_append(connectTo, entry.c_str());
    curl_slist* head = nullptr;
    for (const std::string& h : headers) head = curl_slist_append(head, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connectTo);
    curl_easy_setopt(curl, CURLOPT_CAINFO, (caFile.empty() ? sim_.CaFile() : caFile).c_str());
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, head);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CollectHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
    if (method == "POST") {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    } else if (method != "GET") {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    reply.result = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_cleanup(curl);
    curl_slist_free_all(connectTo);
    curl_slist_free_all(head);
    return reply;
  }

  // A page request as the page sends it: the JSON coded by the client's codec (the login window
  // codes the value's compact text with its closing line feed), posted as text; the reply decoded
  // by the client's codec and parsed.
  Json::Value Ask(const std::string& route, const std::string& json, long* status = nullptr,
                  const std::vector<std::string>& headers = {"Content-Type: text/plain"}) {
    std::string coded;
    EXPECT_TRUE(CProtoHelper::EncodeBody(json + "\n", coded));
    Reply reply = Call("POST", "https://www.kestrun.com/web/" + route, coded, headers);
    EXPECT_EQ(reply.result, CURLE_OK);
    if (status != nullptr) *status = reply.status;
    std::string text;
    if (!CProtoHelper::DecodeBody(reply.body, text)) return Json::Value();
    Json::Value value;
    std::istringstream in(text);
    Json::CharReaderBuilder builder;
    std::string errors;
    EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << text;
    return value;
  }

  simsvc::WebDesk& Web() { return *sim_.Web(); }

  simsvc::ServiceSim sim_;
};

TEST_F(WebRoutesTest, ServesEveryPageByteExactOverVerifiedHttps) {
  std::string folder = std::string(KESTRUN_SOURCE_DIR) + "/sim/webpages";
  int pages = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".html") continue;
    Reply reply = Call("GET", "https://www.kestrun.com/web/" + name + "?lang=zh_CN&account_token=t1");
    ASSERT_EQ(reply.result, CURLE_OK) << name;
    EXPECT_EQ(reply.status, 200) << name;
    EXPECT_EQ(reply.body, ReadFile(entry.path().string())) << name;
    EXPECT_EQ(reply.Header("Content-Type"), "text/html; charset=utf-8") << name;
    EXPECT_EQ(reply.Header("Cache-Control"), "no-store") << name;
    EXPECT_EQ(sim_.Count("GET", "/web/" + name), 1) << name;
    ++pages;
  }
  EXPECT_EQ(pages, 9);
  // The announcement window asks the web host's root for its page.
  Reply announcement = Call("GET", "https://www.kestrun.com/announcement.html?timestamp=1");
  EXPECT_EQ(announcement.status, 200);
  EXPECT_EQ(announcement.body, ReadFile(folder + "/announcement.html"));
  // A client that does not trust the test CA gets no page.
  std::string otherCa = "/etc/ssl/certs/ca-certificates.crt";
  if (std::filesystem::exists(otherCa)) {
    Reply refused = Call("GET", "https://www.kestrun.com/web/login.html", "", {}, otherCa);
    EXPECT_EQ(refused.result, CURLE_PEER_FAILED_VERIFICATION);
  }
}

TEST_F(WebRoutesTest, ServesNothingButPagesOfItsFolder) {
  for (const char* path : {"/web/missing.html", "/web/../CMakeLists.txt", "/web/..%2fCMakeLists.txt",
                           "/web/login.html.bak", "/web/.html", "/web/sub/login.html%00.txt"}) {
    Reply reply = Call("GET", std::string("https://www.kestrun.com") + path);
    EXPECT_EQ(reply.status, 404) << path;
    EXPECT_EQ(reply.body.find("CallCplus"), std::string::npos) << path;
  }
}

TEST_F(WebRoutesTest, LoginTable) {
  struct Row {
    std::string name;
    std::string body;
    int code;
    std::string msg;
    std::string token;
    std::string mobile;
  };
  std::vector<Row> rows = {
      {"with mobile number", R"({"account":"alice","password":"alice-pass-1","hardware_id":"h"})", 0, "ok",
       "at-alice-5d1e", "13800000001"},
      {"without mobile number", R"({"account":"bob","password":"bob-pass-2"})", 0, "ok", "at-bob-90c4", ""},
      {"wrong password", R"({"account":"alice","password":"alice-pass-2"})", 400101, "账号或密码错误", "", ""},
      {"unknown account, same answer", R"({"account":"carol","password":"x"})", 400101, "账号或密码错误", "", ""},
      {"empty password", R"({"account":"alice","password":""})", 400100, "请输入账号和密码", "", ""},
      {"password not a string", R"({"account":"alice","password":1})", 400100, "请输入账号和密码", "", ""},
      {"not an object", R"("alice")", 400100, "请输入账号和密码", "", ""},
  };
  for (const Row& row : rows) {
    long status = 0;
    Json::Value reply = Ask("login", row.body, &status);
    EXPECT_EQ(status, 200) << row.name;
    EXPECT_EQ(reply["code"].asInt(), row.code) << row.name;
    EXPECT_EQ(reply["msg"].asString(), row.msg) << row.name;
    if (row.code != 0) {
      EXPECT_FALSE(reply.isMember("data")) << row.name;
      continue;
    }
    const Json::Value& data = reply["data"];
    EXPECT_EQ(data["account_token"].asString(), row.token) << row.name;
    EXPECT_EQ(data["mobile_num"].asString(), row.mobile) << row.name;
    // Every key the login window reads from "data" and "client_ip_info".
    for (const char* key : {"nickname", "kestrun_number", "experience_expiry_time", "expired_time_second",
                            "is_pay_user", "user_url", "heart_beat_interval", "phone"}) {
      EXPECT_TRUE(data.isMember(key)) << row.name << ": " << key;
    }
    EXPECT_TRUE(data["kestrun_number"].isInt()) << row.name;
    for (const char* key : {"ip", "in_line_type", "isp"}) EXPECT_TRUE(reply["client_ip_info"].isMember(key)) << key;
  }
  EXPECT_EQ(sim_.Count("POST", "/web/login"), static_cast<int>(rows.size()));
  // The decoded body is kept with the record, as the page coded it.
  EXPECT_EQ(sim_.Requests("/web/login").front().value["hardware_id"].asString(), "h");
  EXPECT_TRUE(sim_.ProtocolErrors().empty());
}

TEST_F(WebRoutesTest, UndecodableBodyIsRefusedAndRecorded) {
  for (const std::string& body : {std::string("{\"account\":\"alice\"}"), std::string("!!not base64!!"),
                                  std::string()}) {
    Reply reply = Call("POST", "https://www.kestrun.com/web/login", body, {"Content-Type: text/plain"});
    EXPECT_EQ(reply.status, 400) << body;
  }
  EXPECT_EQ(sim_.Count("POST", "/web/login"), 3);
  std::vector<std::string> errors = sim_.ProtocolErrors();
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0], "POST /web/login: body does not decode");
}

TEST_F(WebRoutesTest, CorsOnlyForTheLocalPageServer) {
  struct Row {
    std::string origin;
    bool allowed;
  };
  std::vector<Row> rows = {
      {"", false},
      {"http://127.0.0.1:10355", true},
      {"http://127.0.0.1:10356", false},
      {"https://127.0.0.1:10355", false},
      {"http://localhost:10355", false},
      {"https://www.kestrun.com", false},  // same origin as the pages: no CORS needed
      {"null", false},
      {"http://127.0.0.1:10355.example", false},
  };
  for (const Row& row : rows) {
    std::vector<std::string> headers = {"Content-Type: text/plain"};
    if (!row.origin.empty()) headers.push_back("Origin: " + row.origin);
    std::string coded;
    ASSERT_TRUE(CProtoHelper::EncodeBody(R"({"account":"alice","password":"alice-pass-1"})", coded));
    Reply reply = Call("POST", "https://www.kestrun.com/web/login", coded, headers);
    EXPECT_EQ(reply.status, 200) << row.origin;
    EXPECT_EQ(reply.Header("Access-Control-Allow-Origin"), row.allowed ? row.origin : "") << row.origin;
    EXPECT_EQ(reply.Header("Access-Control-Allow-Credentials"), "") << row.origin;
    if (row.allowed) {
      EXPECT_EQ(reply.Header("Vary"), "Origin");
    }

    headers.push_back("Access-Control-Request-Method: POST");
    Reply preflight = Call("OPTIONS", "https://www.kestrun.com/web/login", "", headers);
    EXPECT_EQ(preflight.status, row.allowed ? 204 : 403) << row.origin;
    EXPECT_EQ(preflight.Header("Access-Control-Allow-Origin"), row.allowed ? row.origin : "") << row.origin;
    if (row.allowed) {
      EXPECT_EQ(preflight.Header("Access-Control-Allow-Methods"), "GET, POST");
    }
  }
  // A test's local page server on its own port takes the place of the default origin.
  Web().SetLocalOrigin("http://127.0.0.1:40001");
  std::string coded;
  ASSERT_TRUE(CProtoHelper::EncodeBody(R"({"account_token":"web-at-bob-90c4"})", coded));
  Reply moved = Call("POST", "https://www.kestrun.com/web/avatars", coded, {"Origin: http://127.0.0.1:40001"});
  EXPECT_EQ(moved.Header("Access-Control-Allow-Origin"), "http://127.0.0.1:40001");
  Reply old = Call("POST", "https://www.kestrun.com/web/avatars", coded, {"Origin: http://127.0.0.1:10355"});
  EXPECT_EQ(old.Header("Access-Control-Allow-Origin"), "");
}

TEST_F(WebRoutesTest, BindPhoneTable) {
  Web().SetSmsCode("13900000002", "654321");
  const std::string bob = R"("account_token":"web-at-bob-90c4")";
  struct Row {
    std::string name;
    std::string body;
    int code;
  };
  std::vector<Row> rows = {
      {"unknown token", R"({"account_token":"web-nobody","mobile":"13900000002","code":"654321"})", 400007},
      {"no token", R"({"mobile":"13900000002","code":"654321"})", 400007},
      {"short mobile", "{" + bob + R"(,"mobile":"1390000000","code":"654321"})", 400201},
      {"mobile with letters", "{" + bob + R"(,"mobile":"1390000000a","code":"654321"})", 400201},
      {"code asked for", "{" + bob + R"(,"mobile":"13900000002","code":""})", 0},
      {"wrong code", "{" + bob + R"(,"mobile":"13900000002","code":"123456"})", 400202},
      {"scripted code", "{" + bob + R"(,"mobile":"13900000002","code":"654321"})", 0},
  };
  for (const Row& row : rows) {
    Json::Value reply = Ask("bindphone", row.body);
    EXPECT_EQ(reply["code"].asInt(), row.code) << row.name;
    if (row.name == "wrong code") {
      EXPECT_EQ(Web().Account("bob")->mobile, "") << "nothing bound before";
    }
  }
  EXPECT_EQ(Web().Account("bob")->mobile, "13900000002");
  // The bound number comes back with the next login, and the account token itself is taken too.
  EXPECT_EQ(Ask("login", R"({"account":"bob","password":"bob-pass-2"})")["data"]["mobile_num"].asString(),
            "13900000002");
  EXPECT_EQ(Ask("bindphone", R"({"account_token":"at-bob-90c4","mobile":"13900000003","code":"123456"})")["code"]
                .asInt(),
            0);
}

TEST_F(WebRoutesTest, RealNameTable) {
  const std::string alice = R"("account_token":"web-at-alice-5d1e")";
  struct Row {
    std::string name;
    std::string body;
    int code;
  };
  std::vector<Row> rows = {
      {"bad check character", "{" + alice + R"(,"name":"张三","id_number":"110105194912310021"})", 400301},
      {"short number", "{" + alice + R"(,"name":"张三","id_number":"11010519491231002"})", 400301},
      {"no name", "{" + alice + R"(,"name":"","id_number":"11010519491231002X"})", 400301},
      {"unknown token", R"({"account_token":"x","name":"张三","id_number":"11010519491231002X"})", 400007},
      {"valid, lower-case x", "{" + alice + R"(,"name":"张三","id_number":"11010519491231002x"})", 0},
  };
  for (const Row& row : rows) {
    Json::Value reply = Ask("realname", row.body);
    EXPECT_EQ(reply["code"].asInt(), row.code) << row.name;
    if (row.code == 0) {
      EXPECT_EQ(reply["data"]["is_auth_identity"].asInt(), 1);
    }
    if (row.code != 0) {
      EXPECT_FALSE(Web().Account("alice")->realName) << row.name;
    }
  }
  EXPECT_TRUE(Web().Account("alice")->realName);
  EXPECT_EQ(Web().Account("alice")->realNameHolder, "张三");
}

TEST_F(WebRoutesTest, AvatarsAndNickname) {
  const std::string token = R"("account_token":"web-at-alice-5d1e")";
  Json::Value list = Ask("avatars", "{" + token + "}");
  ASSERT_EQ(list["code"].asInt(), 0);
  ASSERT_EQ(list["data"]["list"].size(), 4u);
  std::string url = list["data"]["list"][2].asString();
  EXPECT_EQ(Ask("avatar", "{" + token + R"(,"url":")" + url + "\"}")["code"].asInt(), 0);
  EXPECT_EQ(Web().Account("alice")->avatar, url);
  EXPECT_EQ(Ask("avatar", "{" + token + R"(,"url":"https://elsewhere.test/a.png"})")["code"].asInt(), 400401);
  EXPECT_EQ(Web().Account("alice")->avatar, url);
  EXPECT_EQ(Ask("avatars", R"({"account_token":"nobody"})")["code"].asInt(), 400007);
  // The avatar address it hands out is served as a picture by the same host.
  Reply picture = Call("GET", url);
  EXPECT_EQ(picture.status, 200);
  EXPECT_EQ(picture.Header("Content-Type"), "image/png");

  EXPECT_EQ(Ask("nickname", "{" + token + R"(,"nickname":"新昵称"})")["code"].asInt(), 0);
  EXPECT_EQ(Web().Account("alice")->nickname, "新昵称");
  EXPECT_EQ(Ask("nickname", "{" + token + R"(,"nickname":""})")["code"].asInt(), 400501);
  EXPECT_EQ(Ask("login", R"({"account":"alice","password":"alice-pass-1"})")["data"]["nickname"].asString(), "新昵称");
}

TEST_F(WebRoutesTest, ScriptedAccountsFaultsAndDelays) {
  simsvc::WebAccount dora;
  dora.account = "dora";
  dora.password = "dora-pw";
  dora.token = "at-dora";
  dora.number = 4242;
  Web().AddAccount(dora);
  // A server error first: the page tries once more and gets the answer.
  sim_.Script("POST", "/web/login", Answer::Status(502));
  long status = 0;
  EXPECT_TRUE(Ask("login", R"({"account":"dora","password":"dora-pw"})", &status).isNull());
  EXPECT_EQ(status, 502);
  Json::Value second = Ask("login", R"({"account":"dora","password":"dora-pw"})", &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(second["data"]["kestrun_number"].asInt(), 4242);
  // A scripted answer in place of the account's.
  sim_.Script("POST", "/web/login", Answer::Coded(R"({"code":400816,"msg":"账号已冻结"})").Delay(10));
  EXPECT_EQ(Ask("login", R"({"account":"dora","password":"dora-pw"})")["msg"].asString(), "账号已冻结");
  EXPECT_EQ(sim_.Count("POST", "/web/login"), 3);
  Web().RemoveAccounts();
  EXPECT_EQ(Ask("login", R"({"account":"alice","password":"alice-pass-1"})")["code"].asInt(), 400101);
}

// The service's own pictures by file name, as the game list and the pages name them: one cover
// (JPEG, 190 x 278) and one list icon (PNG, 80 x 80) per game of the acceleration library, each
// game's unlike the others', and the advert and banner pictures at their places' sizes. A name
// it has no picture of gets a made-up one; a name that leaves the pictures' folder, none of it.
TEST_F(WebRoutesTest, ServesTheServicesOwnPicturesByName) {
  auto size_of = [](const std::string& bytes, std::string* type) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr);
    gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* p = gdk_pixbuf_loader_get_pixbuf(loader);
    std::pair<int, int> wh = p ? std::make_pair(gdk_pixbuf_get_width(p), gdk_pixbuf_get_height(p)) : std::make_pair(0, 0);
    if (GdkPixbufFormat* f = gdk_pixbuf_loader_get_format(loader)) {
      gchar* name = gdk_pixbuf_format_get_name(f);
      *type = name;
      g_free(name);
    }
    g_object_unref(loader);
    return wh;
  };
  std::set<std::string> covers, icons;
  for (const simsvc::GameDoc& g : simsvc::AccelerationGames()) {
    SCOPED_TRACE(g.title);
    Reply cover = Call("GET", "https://res.kestrun.com/" + g.background_image);
    Reply icon = Call("GET", "https://res.kestrun.com/" + g.small_image);
    ASSERT_EQ(cover.status, 200);
    ASSERT_EQ(icon.status, 200);
    EXPECT_EQ(cover.Header("Content-Type"), "image/jpeg");
    std::string type;
    EXPECT_EQ(size_of(cover.body, &type), std::make_pair(190, 278));
    EXPECT_EQ(type, "jpeg");
    EXPECT_EQ(size_of(icon.body, &type), std::make_pair(80, 80));
    EXPECT_EQ(type, "png");
    covers.insert(cover.body);
    icons.insert(icon.body);
  }
  EXPECT_EQ(covers.size(), simsvc::AccelerationGames().size()) << "one cover per game";
  EXPECT_EQ(icons.size(), simsvc::AccelerationGames().size()) << "one icon per game";
  struct Row {
    const char* name;
    int w, h;
  } rows[] = {{"ad_index1.png", 380, 140}, {"ad_index2.png", 380, 140}, {"ad_acc1.png", 388, 160},
              {"ad_acc2.png", 388, 160},   {"ad_popup.png", 376, 290},  {"ad_window.png", 650, 350},
              {"banner1.png", 775, 220},   {"banner2.png", 775, 220}};
  for (const Row& r : rows) {
    Reply reply = Call("GET", std::string("https://www.kestrun.com/pic/") + r.name);
    std::string type;
    EXPECT_EQ(size_of(reply.body, &type), std::make_pair(r.w, r.h)) << r.name;
  }
  std::string type;
  EXPECT_EQ(size_of(Call("GET", "https://res.kestrun.com/pic/s4242.png").body, &type), std::make_pair(4, 4));
  EXPECT_EQ(simsvc::PictureFile("../sim_pictures/b1001.jpg"), "");
  EXPECT_EQ(simsvc::PictureFile(".hidden"), "");
  EXPECT_NE(simsvc::PictureFile("b1001.jpg"), "");
}

}  // namespace
