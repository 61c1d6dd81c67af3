#include "web_routes.h"

#include <json/json.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <utility>

namespace simsvc {
namespace {

std::string Write(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  return Json::writeString(writer, value);
}

std::string Text(const Request& r, const char* key) {
  if (!r.value.isObject() || !r.value[key].isString()) return std::string();
  return r.value[key].asString();
}

Answer Reply(int32_t code, const std::string& msg, const Json::Value& data = Json::Value()) {
  Json::Value reply;
  reply["code"] = code;
  reply["msg"] = msg;
  if (!data.isNull()) reply["data"] = data;
  return Answer::Coded(Write(reply));
}

bool EqualsNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string Header(const Request& r, const std::string& name) {
  for (const auto& h : r.headers) {
    if (EqualsNoCase(h.first, name)) return h.second;
  }
  return std::string();
}

// A page name the desk serves: letters, digits, "_" and "-", then ".html"; nothing else, so a
// request can never leave the pages folder.
bool SafePageName(const std::string& name) {
  const std::string ext = ".html";
  if (name.size() <= ext.size() || name.compare(name.size() - ext.size(), ext.size(), ext) != 0) return false;
  for (size_t i = 0; i + ext.size() < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (!std::isalnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

bool ValidMobile(const std::string& m) {
  if (m.size() != 11 || m[0] != '1') return false;
  for (char c : m) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Resident identity number: 17 digits and a check character (digit or X) that matches the
// ISO 7064 MOD 11-2 sum of the digits.
bool ValidIdNumber(const std::string& id) {
  if (id.size() != 18) return false;
  static const int kWeights[17] = {7, 9, 10, 5, 8, 4, 2, 1, 6, 3, 7, 9, 10, 5, 8, 4, 2};
  static const char kChecks[] = "10X98765432";
  int sum = 0;
  for (int i = 0; i < 17; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(id[i]))) return false;
    sum += (id[i] - '0') * kWeights[i];
  }
  return std::toupper(static_cast<unsigned char>(id[17])) == kChecks[sum % 11];
}

}  // namespace

WebDesk::WebDesk(std::string pagesDir) : pagesDir_(std::move(pagesDir)), accounts_(DefaultAccounts()) {}

std::string WebDesk::DefaultPagesDir() { return KESTRUN_WEBPAGES_DIR; }

std::vector<WebAccount> WebDesk::DefaultAccounts() {
  WebAccount alice;
  alice.account = "alice";
  alice.password = "alice-pass-1";
  alice.token = "at-alice-5d1e";
  alice.nickname = "爱丽丝";
  alice.number = 10001;
  alice.mobile = "13800000001";
  alice.avatar = "//www.kestrun.com/avatar/alice.png";
  alice.payUser = 1;
  WebAccount bob;
  bob.account = "bob";
  bob.password = "bob-pass-2";
  bob.token = "at-bob-90c4";
  bob.nickname = "";
  bob.number = 10002;
  return {alice, bob};
}

void WebDesk::SetPagesDir(const std::string& folder) {
  std::lock_guard<std::mutex> lock(mutex_);
  pagesDir_ = folder;
}

std::string WebDesk::PagesDir() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pagesDir_;
}

void WebDesk::AddAccount(const WebAccount& account) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (WebAccount& a : accounts_) {
    if (a.account == account.account) {
      a = account;
      return;
    }
  }
  accounts_.push_back(account);
}

void WebDesk::RemoveAccounts() {
  std::lock_guard<std::mutex> lock(mutex_);
  accounts_.clear();
}

std::optional<WebAccount> WebDesk::Account(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const WebAccount& a : accounts_) {
    if (a.account == name) return a;
  }
  return std::nullopt;
}

void WebDesk::SetSmsCode(const std::string& mobile, const std::string& code) {
  std::lock_guard<std::mutex> lock(mutex_);
  smsCodes_[mobile] = code;
}

void WebDesk::SetLocalOrigin(const std::string& origin) {
  std::lock_guard<std::mutex> lock(mutex_);
  localOrigin_ = origin;
}

std::string WebDesk::LocalOrigin() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return localOrigin_;
}

std::vector<std::string> WebDesk::Avatars() const {
  return {"https://www.kestrun.com/avatar/a1.png", "https://www.kestrun.com/avatar/a2.png",
          "https://www.kestrun.com/avatar/a3.png", "https://www.kestrun.com/avatar/a4.png"};
}

WebAccount* WebDesk::ByToken(const std::string& token) {
  return const_cast<WebAccount*>(static_cast<const WebDesk*>(this)->ByToken(token));
}

const WebAccount* WebDesk::ByToken(const std::string& token) const {
  if (token.empty()) return nullptr;
  for (const WebAccount& a : accounts_) {
    if (token == a.token || token == "web-" + a.token) return &a;
  }
  return nullptr;
}

Answer WebDesk::Page(const Request& request) const {
  std::string name = request.path.substr(request.path.rfind('/') + 1);
  if (!SafePageName(name)) return Answer::Status(404);
  std::ifstream in(PagesDir() + "/" + name, std::ios::binary);
  if (!in) return Answer::Status(404);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  Answer answer = Answer::Bytes(bytes.str(), "text/html; charset=utf-8");
  // Page addresses carry tokens: nothing of them is to be kept by a cache.
  answer.headers.emplace_back("Cache-Control", "no-store");
  return answer;
}

Answer WebDesk::Login(const Request& request) const {
  std::string local = LocalOrigin();
  auto out = [&](Answer a) { return Cors(request, std::move(a), local); };
  std::string name = Text(request, "account");
  std::string password = Text(request, "password");
  if (name.empty() || password.empty()) return out(Reply(400100, "请输入账号和密码"));
  std::optional<WebAccount> account = Account(name);
  // One answer for an unknown account and a wrong password: the page learns nothing more.
  if (!account || account->password != password) return out(Reply(400101, "账号或密码错误"));
  Json::Value data;
  data["account_token"] = account->token;
  data["nickname"] = account->nickname;
  data["kestrun_number"] = account->number;
  data["experience_expiry_time"] = account->expiry;
  data["expired_time_second"] = std::to_string(account->expirySeconds);
  data["mobile_num"] = account->mobile;
  data["is_pay_user"] = account->payUser;
  data["user_url"] = account->avatar;
  data["heart_beat_interval"] = 60;
  data["phone"] = account->mobile;
  Json::Value reply;
  reply["code"] = 0;
  reply["msg"] = "ok";
  reply["data"] = data;
  reply["client_ip_info"]["ip"] = "127.0.0.1";
  reply["client_ip_info"]["in_line_type"] = 1;
  reply["client_ip_info"]["isp"] = "本地回环";
  return out(Answer::Coded(Write(reply)));
}

Answer WebDesk::BindPhone(const Request& request) {
  std::string mobile = Text(request, "mobile");
  std::string code = Text(request, "code");
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string local = localOrigin_;
  auto out = [&](Answer a) { return Cors(request, std::move(a), local); };
  WebAccount* account = ByToken(Text(request, "account_token"));
  if (account == nullptr) return out(Reply(400007, "登录已失效，请重新登录"));
  if (!ValidMobile(mobile)) return out(Reply(400201, "手机号格式不正确"));
  if (code.empty()) return out(Reply(0, "验证码已发送"));
  auto expected = smsCodes_.find(mobile);
  if (code != (expected == smsCodes_.end() ? std::string("123456") : expected->second)) {
    return out(Reply(400202, "验证码错误"));
  }
  account->mobile = mobile;
  Json::Value data;
  data["mobile_num"] = mobile;
  return out(Reply(0, "绑定成功", data));
}

Answer WebDesk::RealName(const Request& request) {
  std::string holder = Text(request, "name");
  std::string id = Text(request, "id_number");
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string local = localOrigin_;
  auto out = [&](Answer a) { return Cors(request, std::move(a), local); };
  WebAccount* account = ByToken(Text(request, "account_token"));
  if (account == nullptr) return out(Reply(400007, "登录已失效，请重新登录"));
  if (holder.empty() || !ValidIdNumber(id)) return out(Reply(400301, "姓名或身份证号码不正确"));
  account->realName = true;
  account->realNameHolder = holder;
  account->idNumber = id;
  Json::Value data;
  data["is_auth_identity"] = 1;
  return out(Reply(0, "认证成功", data));
}

Answer WebDesk::AvatarList(const Request& request) const {
  std::string local = LocalOrigin();
  auto out = [&](Answer a) { return Cors(request, std::move(a), local); };
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ByToken(Text(request, "account_token")) == nullptr) return out(Reply(400007, "登录已失效，请重新登录"));
  }
  Json::Value data;
  data["list"] = Json::Value(Json::arrayValue);
  for (const std::string& url : Avatars()) data["list"].append(url);
  return out(Reply(0, "ok", data));
}

Answer WebDesk::SetAvatar(const Request& request) {
  std::string url = Text(request, "url");
  std::vector<std::string> offered = Avatars();
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string local = localOrigin_;
  auto out = [&](Answer a) { return Cors(request, std::move(a), local); };
  WebAccount* account = ByToken(Text(request, "account_token"));
  if (account == nullptr) return out(Reply(400007, "登录已失效，请重新登录"));
  bool known = false;
  for (const std::string& o : offered) known = known || o == url;
  if (!known) return out(Reply(400401, "头像不可用"));
  account->avatar = url;
  return out(Reply(0, "ok"));
}

Answer WebDesk::SetNickname(const Request& request) {
  std::string nickname = Text(request, "nickname");
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string local = localOrigin_;
  auto out = [&](Answer a) { return Cors(request, std::move(a), local); };
  WebAccount* account = ByToken(Text(request, "account_token"));
  if (account == nullptr) return out(Reply(400007, "登录已失效，请重新登录"));
  if (nickname.empty() || nickname.size() > 48) return out(Reply(400501, "昵称长度不正确"));
  account->nickname = nickname;
  return out(Reply(0, "ok"));
}

Answer WebDesk::Preflight(const Request& request) const {
  if (Header(request, "Origin") != LocalOrigin()) return Answer::Status(403);
  Answer answer = Answer::Status(204);
  answer.body.clear();
  answer.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST");
  answer.headers.emplace_back("Access-Control-Allow-Headers", "Content-Type");
  answer.headers.emplace_back("Access-Control-Max-Age", "600");
  return WithCors(request, std::move(answer));
}

Answer WebDesk::WithCors(const Request& request, Answer answer) const {
  return Cors(request, std::move(answer), LocalOrigin());
}

Answer WebDesk::Cors(const Request& request, Answer answer, const std::string& local) {
  std::string origin = Header(request, "Origin");
  if (!origin.empty() && origin == local) {
    answer.headers.emplace_back("Access-Control-Allow-Origin", origin);
    answer.headers.emplace_back("Vary", "Origin");
  }
  return answer;
}

std::shared_ptr<WebDesk> InstallWebRoutes(ServiceSim& sim) {
  auto desk = std::make_shared<WebDesk>();
  std::weak_ptr<WebDesk> weak = desk;
  auto bind = [weak](Answer (WebDesk::*handler)(const Request&)) {
    return [weak, handler](const Request& r) {
      auto d = weak.lock();
      return d ? ((*d).*handler)(r) : Answer::Status(503);
    };
  };
  auto bindConst = [weak](Answer (WebDesk::*handler)(const Request&) const) {
    return [weak, handler](const Request& r) {
      auto d = weak.lock();
      return d ? ((*d).*handler)(r) : Answer::Status(503);
    };
  };
  sim.Route("GET", "/web/*", bindConst(&WebDesk::Page));
  sim.Route("GET", "/announcement.html", bindConst(&WebDesk::Page));
  sim.Route("POST", "/web/login", bindConst(&WebDesk::Login), true);
  sim.Route("POST", "/web/bindphone", bind(&WebDesk::BindPhone), true);
  sim.Route("POST", "/web/realname", bind(&WebDesk::RealName), true);
  sim.Route("POST", "/web/avatars", bindConst(&WebDesk::AvatarList), true);
  sim.Route("POST", "/web/avatar", bind(&WebDesk::SetAvatar), true);
  sim.Route("POST", "/web/nickname", bind(&WebDesk::SetNickname), true);
  sim.Route("OPTIONS", "/web/*", bindConst(&WebDesk::Preflight));
  return desk;
}

}  // namespace simsvc
