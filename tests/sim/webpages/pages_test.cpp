// Every page of sim/webpages read as a document: well-formed, one inline script, nothing fetched
// from outside, the project's dark colours, and a bridge vocabulary within what its client
// window accepts (page -> client verbs, client -> page functions).
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kPages = std::string(KESTRUN_SOURCE_DIR) + "/sim/webpages/";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

using Names = std::set<std::string>;

// The verbs each client window accepts from its page, and the functions it calls in the page.
const Names kLoginWindow = {"afterlogin", "loginfailed", "bindok", "backlogin",
                            "close",      "openbrowser", "encrypt", "decrypt"};
const Names kCommon = {"changepwd", "tologin", "openbrowser", "chargesuc", "changeavatar",
                       "changenickname", "close", "gotoacc", "encrypt", "decrypt"};
Names With(Names base, const Names& more) {
  base.insert(more.begin(), more.end());
  return base;
}

struct PageCase {
  std::string file;
  std::string bridge;      // the page function it calls ("" : calls none)
  Names accepted;          // verbs its window accepts
  bool buttonPerVerb;      // an account page offers a button for every accepted verb
  Names clientCalls;       // functions the client calls in this page
  std::string title;
};

void PrintTo(const PageCase& c, std::ostream* os) { *os << c.file; }

std::vector<PageCase> Cases() {
  const Names codec = {"encrypted_data", "decrypted_data"};
  return {
      {"login.html", "CallCplusLogin", kLoginWindow, false, With(codec, {"QrCodeReady"}), "登录"},
      {"bindphone.html", "CallCplusLogin", kLoginWindow, false, codec, "绑定手机"},
      {"personal.html", "CallCplusCenter", With(kCommon, {"chargeright"}), true, codec, "个人中心"},
      // Both real-name windows load this page; only the unverified one takes "authorsuccess".
      {"authentication.html", "CallCplusCenter", With(kCommon, {"authorsuccess"}), true, codec, "实名认证"},
      {"recharge.html", "CallCplusRecharge", With(kCommon, {"resize", "getnewtoken", "hideRebuy"}), true, codec,
       "充值中心"},
      {"RecommendedPackage.html", "CallCplusRecharge",
       With(kCommon, {"resize", "getnewtoken", "chargeright", "goback", "chargeIdleft"}), true, codec, "推荐套餐"},
      {"redEnvelope.html", "CallCplusRecharge",
       {"chargesuc", "changeavatar", "close", "gotoacc", "encrypt", "decrypt", "resize", "getnewtoken", "hideRebuy",
        "showRebuy", "freshweb", "afterBuyIP"},
       true, codec, "续费红包"},
      {"banner.html", "CallCplusBanner", {"openbrowser"}, false, {"QrCodeReady"}, "活动"},
      {"announcement.html", "", {}, true, {"ClientReady", "showcontent"}, "系统消息"},
  };
}

Names Matches(const std::string& text, const std::string& pattern) {
  Names out;
  std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
    out.insert((*it)[1].str());
  }
  return out;
}

std::string Join(const Names& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

Names Minus(const Names& a, const Names& b) {
  Names out;
  for (const std::string& n : a) {
    if (!b.count(n)) out.insert(n);
  }
  return out;
}

class PageTest : public ::testing::TestWithParam<PageCase> {
 protected:
  void SetUp() override {
    source_ = ReadFile(kPages + GetParam().file);
    ASSERT_FALSE(source_.empty()) << GetParam().file;
    pugi::xml_parse_result parsed = doc_.load_buffer(source_.data(), source_.size(),
                                                     pugi::parse_default | pugi::parse_doctype, pugi::encoding_utf8);
    ASSERT_TRUE(parsed) << GetParam().file << ": " << parsed.description() << " at byte " << parsed.offset;
    scripts_ = doc_.select_nodes("//script");
    ASSERT_EQ(scripts_.size(), 1u) << "one inline script per page";
    // "//" then the CDATA section of the polyglot script: the text is all its children.
    for (pugi::xml_node part : scripts_.first().node().children()) script_ += part.value();
    ASSERT_GT(script_.size(), 100u);
  }
  std::string Attr(const char* xpath, const char* name) const {
    return doc_.select_node(xpath).node().attribute(name).value();
  }
  Names Ids() const {
    Names ids;
    for (const auto& n : doc_.select_nodes("//*[@id]")) ids.insert(n.node().attribute("id").value());
    return ids;
  }
  Names ButtonVerbs() const {
    Names verbs;
    for (const auto& n : doc_.select_nodes("//*[@data-verb]")) verbs.insert(n.node().attribute("data-verb").value());
    return verbs;
  }

  std::string source_;
  pugi::xml_document doc_;
  pugi::xpath_node_set scripts_;
  std::string script_;
};

TEST_P(PageTest, IsAWellFormedDocumentInUtf8WithItsTitle) {
  EXPECT_EQ(source_.rfind("<!DOCTYPE html>", 0), 0u);
  pugi::xml_node html = doc_.child("html");
  ASSERT_TRUE(html);
  EXPECT_STREQ(html.attribute("lang").value(), "zh-CN");
  EXPECT_STREQ(html.child("head").child("meta").attribute("charset").value(), "utf-8");
  EXPECT_EQ(std::string(html.child("head").child_value("title")), GetParam().title);
  EXPECT_TRUE(html.child("body"));
  // The script sits at the end of the body, so the elements it looks up exist when it runs.
  EXPECT_STREQ(html.child("body").last_child().name(), "script");
}

TEST_P(PageTest, FetchesNothingFromOutside) {
  for (const auto& n : doc_.select_nodes("//*[@src] | //link | //iframe | //object | //embed")) {
    ADD_FAILURE() << "element <" << n.node().name() << "> loads a resource";
  }
  for (const auto& n : doc_.select_nodes("//*[@href]")) {
    EXPECT_STREQ(n.node().attribute("href").value(), "#") << "links go through the client (openbrowser)";
  }
  std::string style = doc_.select_node("//style").node().child_value();
  // Pictures only of the page's own host: the service's pictures below "/pic/".
  for (const std::string& url : Matches(style, R"(url\(\s*["']?([^"')]*))"))
    EXPECT_EQ(url.rfind("/pic/", 0), 0u) << "a picture from elsewhere: " << url;
  EXPECT_EQ(style.find("@import"), std::string::npos);
  EXPECT_EQ(style.find("@font-face"), std::string::npos);
  // Requests are relative, or go to the service base the page declares for the local page server.
  for (const std::string& call : Matches(script_, R"(fetch\(([^,]*),)")) EXPECT_EQ(call, "url");
  EXPECT_EQ(script_.find("XMLHttpRequest"), std::string::npos);
  EXPECT_EQ(script_.find("innerHTML"), std::string::npos) << "texts from outside are set as text only";
  EXPECT_EQ(script_.find("eval("), std::string::npos);
}

TEST_P(PageTest, UsesTheDarkLook) {
  std::string style = doc_.select_node("//style").node().child_value();
  for (const char* colour : {"#16171D", "#20202F", "#343540", "#00FFEE"}) {
    EXPECT_NE(style.find(colour), std::string::npos) << colour;
  }
}

TEST_P(PageTest, SpeaksOnlyWhatItsWindowAccepts) {
  const PageCase& c = GetParam();
  pugi::xml_node body = doc_.child("html").child("body");
  EXPECT_EQ(std::string(body.attribute("data-bridge").value()), c.bridge);
  // The page's own calls: bound buttons, literal sends, and the codec the kit runs for requests.
  Names called = ButtonVerbs();
  for (const std::string& v : Matches(script_, R"(K\.send\('(\w+)')")) called.insert(v);
  if (script_.find("K.request(") != std::string::npos) called.insert({"encrypt", "decrypt"});
  Names foreign = Minus(called, c.accepted);
  EXPECT_TRUE(foreign.empty()) << c.file << " calls verbs its window ignores: " << Join(foreign);
  if (c.buttonPerVerb) {
    Names missing = Minus(c.accepted, ButtonVerbs());
    EXPECT_TRUE(missing.empty()) << c.file << " has no button for: " << Join(missing);
  }
  // The only page function name in the script is the one the body names.
  EXPECT_TRUE(Matches(script_, R"(bridge\.call\('(\w+)')").empty()) << "calls go through data-bridge";
  Names registered = Matches(script_, R"(K\.on\('(\w+)')");
  if (script_.find("K.request(") != std::string::npos || !Matches(source_, R"(data-action="(en|de)crypt")").empty()) {
    registered.insert({"encrypted_data", "decrypted_data"});
  }
  EXPECT_EQ(registered, c.clientCalls) << c.file;
}

TEST_P(PageTest, EveryElementTheScriptNeedsExists) {
  Names ids = Ids();
  Names wanted = Matches(script_, R"(K\.\$\('([\w-]+)'\))");
  for (const auto& n : doc_.select_nodes("//*[@data-fields]")) {
    std::istringstream fields(n.node().attribute("data-fields").value());
    for (std::string f; fields >> f;) wanted.insert("f-" + f);
  }
  if (!doc_.select_nodes("//*[@data-action='encrypt' or @data-action='decrypt']").empty()) {
    wanted.insert({"f-plain", "f-coded", "f-decoded"});
  }
  if (!doc_.select_nodes("//*[@data-action='avatar']").empty()) wanted.insert("f-avatar");
  if (!doc_.select_nodes("//*[@data-action='nickname']").empty()) wanted.insert("f-nickname");
  wanted.insert("status");
  Names missing = Minus(wanted, ids);
  EXPECT_TRUE(missing.empty()) << GetParam().file << " lacks elements: " << Join(missing);
  // Every custom action a button names is defined by the kit or the page.
  Names defined = Matches(script_, R"(action\('(\w+)')");
  for (const auto& n : doc_.select_nodes("//*[@data-action]")) {
    EXPECT_TRUE(defined.count(n.node().attribute("data-action").value())) << n.node().attribute("data-action").value();
  }
}

// Syntax of the script by a JavaScript engine, where the machine has one.
TEST_P(PageTest, ScriptParses) {
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed: syntax not checked";
  char path[] = "/tmp/kestrun_page_XXXXXX.js";
  int fd = mkstemps(path, 3);
  ASSERT_GE(fd, 0);
  FILE* f = fdopen(fd, "w");
  fwrite(script_.data(), 1, script_.size(), f);
  fclose(f);
  int rc = std::system(("node --check " + std::string(path) + " 2>&1").c_str());
  std::remove(path);
  EXPECT_EQ(rc, 0) << GetParam().file;
}

INSTANTIATE_TEST_SUITE_P(Pages, PageTest, ::testing::ValuesIn(Cases()), [](const auto& info) {
  std::string name = info.param.file.substr(0, info.param.file.find('.'));
  return name;
});

// Every page in the folder is one the table covers, so a new page cannot skip these checks.
TEST(PageFolder, HoldsExactlyTheTabledPages) {
  Names tabled;
  for (const PageCase& c : Cases()) tabled.insert(c.file);
  Names present;
  FILE* list = popen(("ls " + kPages + " | grep '\\.html$'").c_str(), "r");
  ASSERT_NE(list, nullptr);
  char line[512];
  while (fgets(line, sizeof(line), list) != nullptr) {
    std::string name(line);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    present.insert(name);
  }
  pclose(list);
  EXPECT_EQ(present, tabled);
}

// The login page's own road: the button "登录" submits the form that carries the two fields.
TEST(LoginPage, HasTheSignInFormAndTheQrPanel) {
  pugi::xml_document doc;
  std::string source = ReadFile(kPages + "login.html");
  ASSERT_TRUE(doc.load_buffer(source.data(), source.size(), pugi::parse_default | pugi::parse_doctype));
  pugi::xml_node form = doc.select_node("//form[@id='account-form']").node();
  ASSERT_TRUE(form);
  EXPECT_TRUE(form.select_node(".//input[@id='account']"));
  EXPECT_STREQ(form.select_node(".//input[@id='password']").node().attribute("type").value(), "password");
  pugi::xml_node submit = form.select_node(".//button[@id='login']").node();
  EXPECT_STREQ(submit.attribute("type").value(), "submit");
  EXPECT_STREQ(submit.child_value(), "登录");
  EXPECT_TRUE(doc.select_node("//*[@id='qr-code']"));
  // The login window codes the JSON value of "data" (with its closing line feed) itself.
  EXPECT_STREQ(doc.child("html").child("body").attribute("data-code-value").value(), "1");
}

}  // namespace
