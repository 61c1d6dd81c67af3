// WebDesk: the service's web host as the client's account pages see it. It serves the pages of
// sim/webpages (below "/web/", the web base address, and "/announcement.html" at the root) and
// answers the requests those pages make, coded with the service's body codec like the API:
//
//   POST /web/login      {"account","password",...}        -> data + client_ip_info, or an error
//   POST /web/bindphone  {"account_token","mobile","code"}  -> an empty code sends one
//   POST /web/realname   {"account_token","name","id_number"}
//   POST /web/avatars    {"account_token"}                  -> data.list: avatar addresses
//   POST /web/avatar     {"account_token","url"}
//   POST /web/nickname   {"account_token","nickname"}
//
// The pages come from the web host itself or from the local page server (another origin): a
// request whose Origin is the local page server's gets CORS headers, any other origin none.
// Tests script the accounts and verification codes here; delays and faults go through
// ServiceSim::Script as for every route. Every request is recorded by ServiceSim.
//
// Threads: handlers run on the listeners' pool threads; every public call is thread-safe.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service_sim.h"

namespace simsvc {

struct WebAccount {
  std::string account;   // login name
  std::string password;
  std::string token;     // account token handed out at login; the web token is "web-" + token
  std::string nickname;
  int32_t number = 0;
  std::string mobile;    // empty: the login page sends the user on to phone binding
  std::string avatar;    // "user_url"
  int32_t payUser = 0;
  std::string expiry = "2026-12-20";
  int64_t expirySeconds = 86400;
  bool realName = false;
  std::string realNameHolder;
  std::string idNumber;
};

class WebDesk {
 public:
  explicit WebDesk(std::string pagesDir = DefaultPagesDir());

  // The folder of the pages in the source tree.
  static std::string DefaultPagesDir();
  // The local page server's origin, the only one granted CORS.
  static constexpr const char* kLocalPageOrigin = "http://127.0.0.1:10355";

  void SetPagesDir(const std::string& folder);
  std::string PagesDir() const;
  void AddAccount(const WebAccount& account);  // replaces the account of the same name
  void RemoveAccounts();
  std::optional<WebAccount> Account(const std::string& name) const;
  // The code the next bind of mobile must give; "123456" when none was set.
  void SetSmsCode(const std::string& mobile, const std::string& code);
  void SetLocalOrigin(const std::string& origin);  // tests use the local page server's real port
  std::string LocalOrigin() const;
  std::vector<std::string> Avatars() const;

  // Route handlers (installed by InstallWebRoutes).
  Answer Page(const Request& request) const;
  Answer Login(const Request& request) const;
  Answer BindPhone(const Request& request);
  Answer RealName(const Request& request);
  Answer AvatarList(const Request& request) const;
  Answer SetAvatar(const Request& request);
  Answer SetNickname(const Request& request);
  Answer Preflight(const Request& request) const;
  // Adds the CORS headers when the request's origin is the local page server's.
  Answer WithCors(const Request& request, Answer answer) const;

 private:
  WebAccount* ByToken(const std::string& token);  // under mutex_; the account or the web token
  const WebAccount* ByToken(const std::string& token) const;
  static Answer Cors(const Request& request, Answer answer, const std::string& localOrigin);
  static std::vector<WebAccount> DefaultAccounts();

  mutable std::mutex mutex_;
  std::string pagesDir_;
  std::string localOrigin_ = kLocalPageOrigin;
  std::vector<WebAccount> accounts_;
  std::map<std::string, std::string> smsCodes_;
};

// Installs the web routes on sim and returns the desk that scripts them.
std::shared_ptr<WebDesk> InstallWebRoutes(ServiceSim& sim);

}  // namespace simsvc
