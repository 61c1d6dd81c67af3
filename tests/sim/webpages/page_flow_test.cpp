// The pages' own roads, run by node (page_harness.js: a small document, the client's side of the
// bridge with the service's codec, fetch with the browser's CORS check) against the stand-in
// service over verified HTTPS: sign-in with and without mobile number, wrong password, a failed
// request tried once more, the local page server's origin, phone binding, real-name check,
// masked query keys, the banner's click and the announcement's texts.
#include <gtest/gtest.h>
#include <json/json.h>
#include <pugixml.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "service_sim.h"
#include "web_routes.h"

namespace {

namespace fs = std::filesystem;
using simsvc::Answer;

const std::string kPages = std::string(KESTRUN_SOURCE_DIR) + "/sim/webpages/";
const std::string kHarness = std::string(KESTRUN_SOURCE_DIR) + "/tests/sim/webpages/page_harness.js";

Json::Value TreeOf(pugi::xml_node node, std::string& script) {
  Json::Value out;
  out["tag"] = node.name();
  for (pugi::xml_attribute a : node.attributes()) out["attrs"][a.name()] = a.value();
  out["children"] = Json::Value(Json::arrayValue);
  for (pugi::xml_node child : node.children()) {
    if (std::string(node.name()) == "script") {
      script += child.value();
    } else if (child.type() == pugi::node_element) {
      out["children"].append(TreeOf(child, script));
    } else if (child.type() == pugi::node_pcdata) {
      out["children"].append(child.value());
    }
  }
  return out;
}

std::string Write(const Json::Value& v) {
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  w["emitUTF8"] = true;
  return Json::writeString(w, v);
}

class PageFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
    std::string tmpl = fs::temp_directory_path().string() + "/kestrun_pageflow_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ASSERT_TRUE(sim_.Start(dir_.string()));
  }
  void TearDown() override {
    sim_.Stop();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // Loads page at url (its path and query; the page file is the path's last part), runs steps.
  Json::Value Run(const std::string& url, const Json::Value& steps, const std::string& pageUrlBase =
                                                                        "https://www.kestrun.com/web/") {
    std::string file = url.substr(0, url.find('?'));
    pugi::xml_document doc;
    EXPECT_TRUE(doc.load_file((kPages + file).c_str(), pugi::parse_default | pugi::parse_doctype));
    std::string script;
    Json::Value tree;
    tree["root"] = TreeOf(doc.child("html"), script);
    tree["script"] = script;
    Json::Value scenario;
    scenario["url"] = pageUrlBase + url;
    scenario["caFile"] = sim_.CaFile();
    scenario["ports"]["www.kestrun.com"] = sim_.Port("www.kestrun.com");
    scenario["codeValue"] = std::string(doc.child("html").child("body").attribute("data-code-value").value()) == "1";
    scenario["steps"] = steps;
    std::ofstream(dir_ / "tree.json") << Write(tree);
    std::ofstream(dir_ / "scenario.json") << Write(scenario);
    std::string command = "node " + kHarness + " " + (dir_ / "tree.json").string() + " " +
                          (dir_ / "scenario.json").string() + " 2>" + (dir_ / "stderr.txt").string();
    FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
    int rc = pclose(pipe);
    std::ifstream err(dir_ / "stderr.txt");
    std::stringstream errors;
    errors << err.rdbuf();
    EXPECT_EQ(rc, 0) << errors.str();
    Json::Value result;
    std::istringstream in(output);
    Json::CharReaderBuilder b;
    std::string parseErrors;
    EXPECT_TRUE(Json::parseFromStream(b, in, &result, &parseErrors)) << output << errors.str();
    return result;
  }

  static Json::Value Steps(std::initializer_list<Json::Value> list) {
    Json::Value steps(Json::arrayValue);
    for (const Json::Value& s : list) steps.append(s);
    return steps;
  }
  static Json::Value Set(const std::string& id, const std::string& value) {
    Json::Value s;
    s["set"] = id;
    s["value"] = value;
    return s;
  }
  static Json::Value Click(const std::string& what) {
    Json::Value s;
    s["click"] = what;
    return s;
  }
  static Json::Value Client(const std::string& name, const std::string& arg) {
    Json::Value s;
    s["client"] = name;
    s["arg"] = arg;
    return s;
  }
  // The operations the page sent, in order.
  static std::vector<std::string> Verbs(const Json::Value& result) {
    std::vector<std::string> out;
    for (const Json::Value& c : result["calls"]) out.push_back(c["message"]["operation"].asString());
    return out;
  }
  static Json::Value Last(const Json::Value& result) { return result["calls"][result["calls"].size() - 1]; }

  fs::path dir_;
  simsvc::ServiceSim sim_;
};

Json::Value SignIn(const std::string& account, const std::string& password) {
  Json::Value steps(Json::arrayValue);
  Json::Value a;
  a["set"] = "account";
  a["value"] = account;
  Json::Value p;
  p["set"] = "password";
  p["value"] = password;
  Json::Value c;
  c["click"] = "login";
  steps.append(a);
  steps.append(p);
  steps.append(c);
  return steps;
}

TEST_F(PageFlowTest, LoginTable) {
  struct Row {
    std::string account;
    std::string password;
    std::string verb;
    std::string mobile;  // afterlogin: the number handed over
    std::string errmsg;  // loginfailed
  };
  std::vector<Row> rows = {
      {"alice", "alice-pass-1", "afterlogin", "13800000001", ""},
      {"bob", "bob-pass-2", "afterlogin", "", ""},
      {"alice", "wrong", "loginfailed", "", "账号或密码错误"},
      {" alice ", "alice-pass-1", "afterlogin", "13800000001", ""},  // the account is trimmed
  };
  for (const Row& row : rows) {
    sim_.ClearRecords();
    Json::Value result = Run("login.html?lang=zh_CN&hardware_id=hw-1&timestamp=5", SignIn(row.account, row.password));
    EXPECT_EQ(Verbs(result), (std::vector<std::string>{"encrypt", "decrypt", row.verb})) << row.account;
    Json::Value last = Last(result);
    EXPECT_EQ(last["fn"].asString(), "CallCplusLogin");
    if (row.verb == "afterlogin") {
      EXPECT_FALSE(last["message"]["data"]["account_token"].asString().empty());
      EXPECT_EQ(last["message"]["data"]["mobile_num"].asString(), row.mobile);
      EXPECT_EQ(last["message"]["client_ip_info"]["ip"].asString(), "127.0.0.1");
      EXPECT_EQ(result["elements"]["status"]["text"].asString(), "登录成功");
    } else {
      EXPECT_EQ(last["message"]["errmsg"].asString(), row.errmsg);
      EXPECT_EQ(result["elements"]["status"]["className"].asString(), "status bad");
    }
    // The login window codes the credentials object itself; the service got them decoded.
    EXPECT_TRUE(result["calls"][0]["message"]["data"].isObject());
    ASSERT_EQ(sim_.Count("POST", "/web/login"), 1);
    simsvc::Request request = sim_.Requests("/web/login").front();
    EXPECT_EQ(request.value["hardware_id"].asString(), "hw-1");
    EXPECT_EQ(request.value["password"].asString(), row.password);
    EXPECT_EQ(result["elements"]["password"]["value"].asString(), "") << "the password does not stay in the form";
    EXPECT_FALSE(result["elements"]["login"]["disabled"].asBool());
  }
  EXPECT_TRUE(sim_.ProtocolErrors().empty());
}

TEST_F(PageFlowTest, EmptyFieldsSendNothing) {
  Json::Value result = Run("login.html", SignIn("alice", ""));
  EXPECT_TRUE(Verbs(result).empty());
  EXPECT_EQ(result["elements"]["status"]["text"].asString(), "请输入账号和密码");
  EXPECT_EQ(sim_.Count("/web/login"), 0);
}

TEST_F(PageFlowTest, AFailedRequestIsTriedOnceMore) {
  struct Row {
    std::vector<Answer> faults;
    std::string verb;
    int requests;
  };
  std::vector<Row> rows = {
      {{Answer::Status(502)}, "afterlogin", 2},
      {{Answer::Truncated("partial")}, "afterlogin", 2},
      {{Answer::Status(503), Answer::Status(500)}, "loginfailed", 2},  // no third try
      {{Answer::Status(404)}, "loginfailed", 1},                       // a refusal is not retried
  };
  for (const Row& row : rows) {
    sim_.ClearRecords();
    sim_.ClearScripts();
    for (const Answer& a : row.faults) sim_.Script("POST", "/web/login", a);
    Json::Value result = Run("login.html", SignIn("alice", "alice-pass-1"));
    std::vector<std::string> verbs = Verbs(result);
    ASSERT_FALSE(verbs.empty());
    EXPECT_EQ(verbs.back(), row.verb) << row.requests;
    EXPECT_EQ(sim_.Count("POST", "/web/login"), row.requests);
  }
}

TEST_F(PageFlowTest, FromTheLocalPageServerTheServiceIsAskedAcrossOrigins) {
  // Allowed origin: the request goes to the service's web base and the reply is readable.
  Json::Value ok = Run("login.html?lang=zh_CN", SignIn("alice", "alice-pass-1"), "http://127.0.0.1:10355/");
  EXPECT_EQ(Verbs(ok).back(), "afterlogin");
  ASSERT_EQ(ok["fetches"].size(), 1u);
  EXPECT_EQ(ok["fetches"][0]["url"].asString(), "https://www.kestrun.com/web/login");
  EXPECT_TRUE(ok["fetches"][0]["crossOrigin"].asBool());
  // Another local origin gets no CORS grant: the browser hides the reply, the page reports it.
  sim_.ClearRecords();
  Json::Value refused = Run("login.html", SignIn("alice", "alice-pass-1"), "http://127.0.0.1:10356/");
  EXPECT_EQ(Verbs(refused).back(), "loginfailed");
  EXPECT_TRUE(refused["fetches"][0]["corsRefused"].asBool());
  EXPECT_EQ(refused["elements"]["status"]["text"].asString(), "网络异常，请稍后重试");
}

TEST_F(PageFlowTest, QrRecordAndMaskedQueryKeys) {
  Json::Value result = Run("login.html?lang=zh_CN&account_token=secret-1&hardware_id=hw",
                           Steps({Client("QrCodeReady", "{\"qrcode\":\"https://www.kestrun.com/qr/t-9\",\"scene_str\":\"s-9\"}\n")}));
  EXPECT_EQ(result["elements"]["qr-code"]["text"].asString(), "https://www.kestrun.com/qr/t-9");
  EXPECT_EQ(result["elements"]["qr-scene"]["text"].asString(), "场景 s-9");
  std::string params = result["elements"]["params"]["text"].asString();
  EXPECT_NE(params.find("account_token***"), std::string::npos) << params;
  EXPECT_EQ(params.find("secret-1"), std::string::npos);
  EXPECT_NE(params.find("hardware_idhw"), std::string::npos);
}

TEST_F(PageFlowTest, BindPhoneRoad) {
  sim_.Web()->SetSmsCode("13900000009", "777777");
  std::string url = "bindphone.html?account_token=web-at-bob-90c4&src_channel=c";
  Json::Value wrong = Run(url, Steps({Set("mobile", "13900000009"), Click("send-code"), Set("code", "111111"),
                                      Click("bind")}));
  EXPECT_EQ(Verbs(wrong), (std::vector<std::string>{"encrypt", "decrypt", "encrypt", "decrypt"}));
  EXPECT_EQ(wrong["elements"]["status"]["text"].asString(), "验证码错误");
  Json::Value right = Run(url, Steps({Set("mobile", "13900000009"), Set("code", "777777"), Click("bind")}));
  EXPECT_EQ(Verbs(right).back(), "bindok");
  EXPECT_EQ(Last(right)["message"]["data"]["mobile_num"].asString(), "13900000009");
  EXPECT_EQ(sim_.Web()->Account("bob")->mobile, "13900000009");
  Json::Value back = Run(url, Steps({Click("[data-verb=\"backlogin\"]")}));
  EXPECT_EQ(Verbs(back), (std::vector<std::string>{"backlogin"}));
}

TEST_F(PageFlowTest, RealNameRoadAndVerbButtons) {
  std::string url = "authentication.html?account_token=web-at-alice-5d1e&src_channel=c";
  Json::Value bad = Run(url, Steps({Set("holder", "张三"), Set("idnumber", "110105194912310021"), Click("verify")}));
  EXPECT_EQ(Verbs(bad), (std::vector<std::string>{"encrypt", "decrypt"}));
  EXPECT_EQ(bad["calls"][0]["fn"].asString(), "CallCplusCenter");
  // Outside the login window "data" of "encrypt" is the request's JSON as a string.
  EXPECT_TRUE(bad["calls"][0]["message"]["data"].isString());
  Json::Value good = Run(url, Steps({Set("holder", "张三"), Set("idnumber", "11010519491231002X"), Click("verify")}));
  EXPECT_EQ(Verbs(good).back(), "authorsuccess");
  EXPECT_TRUE(sim_.Web()->Account("alice")->realName);
  Json::Value buttons = Run(url, Steps({Click("[data-verb=\"gotoacc\"]"), Click("[data-verb=\"openbrowser\"]")}));
  EXPECT_EQ(Verbs(buttons), (std::vector<std::string>{"gotoacc", "openbrowser"}));
  EXPECT_EQ(Last(buttons)["message"]["url"].asString(), "https://www.kestrun.com/web/help.html");
}

TEST_F(PageFlowTest, AccountWindowVerbsCarryTheirFields) {
  std::string token = "account_token=web-at-alice-5d1e";
  Json::Value resize = Run("RecommendedPackage.html?" + token + "&chargeid=3",
                           Steps({Set("f-width", "635"), Set("f-height", "400"), Click("[data-verb=\"resize\"]"),
                                  Click("[data-package=\"2\"]"), Click("[data-verb=\"chargeIdleft\"]")}));
  ASSERT_EQ(resize["calls"].size(), 2u);
  EXPECT_EQ(resize["calls"][0]["message"]["width"].asString(), "635");
  EXPECT_EQ(resize["calls"][0]["message"]["height"].asString(), "400");
  EXPECT_EQ(resize["calls"][1]["message"]["chargeid"].asString(), "2");
  EXPECT_EQ(resize["calls"][1]["fn"].asString(), "CallCplusRecharge");
  // Nickname and avatar: the service first, then the client.
  Json::Value centre = Run("personal.html?" + token,
                           Steps({Set("f-nickname", "小爱"), Click("[data-verb=\"changenickname\"]"),
                                  Click("[data-verb=\"changeavatar\"]")}));
  EXPECT_EQ(Verbs(centre), (std::vector<std::string>{"encrypt", "decrypt", "changenickname", "encrypt", "decrypt",
                                                     "changeavatar"}));
  EXPECT_EQ(centre["calls"][2]["message"]["nickname"].asString(), "小爱");
  EXPECT_EQ(centre["calls"][5]["message"]["url"].asString(), "https://www.kestrun.com/avatar/a1.png");
  EXPECT_EQ(sim_.Web()->Account("alice")->nickname, "小爱");
  // The codec check: text coded and decoded back through the client.
  Json::Value codec = Run("recharge.html?" + token, Steps({Set("f-plain", "{\"k\":\"中文\"}"),
                                                            Click("[data-action=\"encrypt\"]"),
                                                            Click("[data-action=\"decrypt\"]")}));
  EXPECT_FALSE(codec["elements"]["f-coded"]["value"].asString().empty());
  EXPECT_EQ(codec["elements"]["f-decoded"]["value"].asString(), "{\"k\":\"中文\"}");
}

TEST_F(PageFlowTest, BannerAndAnnouncement) {
  Json::Value banner = Run("banner.html?lang=zh_CN&timestamp=1",
                           Steps({Click(".slide"), Client("QrCodeReady", "https://www.kestrun.com/qr/t-1")}));
  ASSERT_EQ(banner["calls"].size(), 1u);
  EXPECT_EQ(banner["calls"][0]["fn"].asString(), "CallCplusBanner");
  EXPECT_EQ(banner["calls"][0]["message"]["operation"].asString(), "openbrowser");
  EXPECT_EQ(banner["calls"][0]["message"]["id"].asString(), "17");
  EXPECT_EQ(banner["elements"]["qr-code"]["text"].asString(), "https://www.kestrun.com/qr/t-1");
  EXPECT_FALSE(banner["elements"]["qr"]["hidden"].asBool());

  Json::Value news = Run("announcement.html?timestamp=1",
                         Steps({Client("ClientReady", "{\"data\":\"Can call Cplus now\"}"),
                                Client("showcontent", "{\"data\":\"<img src=x onerror=alert(1)>\\n第二行\"}")}),
                         "https://www.kestrun.com/");
  EXPECT_TRUE(news["calls"].empty());
  EXPECT_EQ(news["elements"]["content"]["text"].asString(), "<img src=x onerror=alert(1)>\n第二行");
  Json::Value titled = Run("announcement.html",
                           Steps({Client("showcontent", "{\"data\":{\"title\":\"维护通知\",\"content\":\"今晚维护\"}}")}),
                           "https://www.kestrun.com/");
  EXPECT_EQ(titled["elements"]["title"]["text"].asString(), "维护通知");
  EXPECT_EQ(titled["elements"]["content"]["text"].asString(), "今晚维护");
}

}  // namespace
