#include "engine_pelliton.h"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

#include "nfapi_control.h"
#include "script.h"

namespace dravik {
namespace {

struct TestConfigs {
  std::mutex mutex;
  std::map<int32_t, AccConfig> games;
};

TestConfigs& Configs() {
  static TestConfigs configs;
  return configs;
}

// The folder of this library: Pelliton.dll lies beside the engine.
std::string OwnFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&OwnFolder), &info) == 0 || info.dli_fname == nullptr) return ".";
  std::string path = info.dli_fname;
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

template <typename F>
F Export(void* handle, const char* name) {
  return handle != nullptr ? reinterpret_cast<F>(dlsym(handle, name)) : nullptr;
}

const char* Flag(bool value) { return value ? "1" : "0"; }

}  // namespace

void PellitonDriver::SetConfig(int32_t game_id, const AccConfig& config) {
  std::lock_guard<std::mutex> lock(Configs().mutex);
  Configs().games[game_id] = config;
}

void PellitonDriver::ForgetConfigs() {
  std::lock_guard<std::mutex> lock(Configs().mutex);
  Configs().games.clear();
  routes_.clear();  // a test's reset of the filter forgets the routes too
}

bool PellitonDriver::Active() {
  {
    std::lock_guard<std::mutex> lock(Configs().mutex);
    if (!Configs().games.empty()) return true;
  }
  return Script::Area("pelliton").isObject();
}

bool PellitonDriver::HasConfig(int32_t game_id) {
  AccConfig ignored;
  return ConfigFor(game_id, ignored);
}

bool PellitonDriver::ConfigFor(int32_t game_id, AccConfig& out) {
  {
    std::lock_guard<std::mutex> lock(Configs().mutex);
    auto it = Configs().games.find(game_id);
    if (it != Configs().games.end()) {
      out = it->second;
      return true;
    }
  }
  Json::Value area = Script::Area("pelliton");
  std::string key = std::to_string(game_id);
  if (!area.isObject() || !area.isMember(key) || !area[key].isObject()) return false;
  const Json::Value& game = area[key];
  const Json::Value& config = game["config"];
  if (config.isString()) {
    out.config = config.asString();
  } else if (config.isObject()) {
    // The library reads its document by member position: the text goes as the file spells it.
    out.config = Script::Source(config);
    if (out.config.empty()) return false;
  } else {
    return false;
  }
  out.user = game.get("user", "").asString();
  out.password = game.get("password", "").asString();
  return true;
}

void PellitonDriver::AddRoutes() {
  Json::Value area = Script::Area("pelliton");
  if (!area.isObject() || !area["routes"].isArray()) return;
  for (const Json::Value& line : area["routes"]) {
    if (!line.isString()) continue;
    {
      std::lock_guard<std::mutex> lock(Configs().mutex);  // a test's reset clears them
      if (!routes_.insert(line.asString()).second) continue;
    }
    std::istringstream in(line.asString());
    std::string from, to;
    uint32_t delay = 0;
    in >> from >> to >> delay;
    // The filter runs in this process (the library loaded it): its route table is the machine's
    // virtual network, which the game's hooked connections are mapped through.
    bool ok = !from.empty() && !to.empty();
    if (ok) nfapi::control::add_route(from, to, delay);
    record_("Net.add_route", line.asString() + (ok ? "" : ",0"));
  }
}

unsigned PellitonDriver::CheckWait() {
  Json::Value area = Script::Area("pelliton");
  if (area.isObject() && area["check_wait"].isUInt()) return area["check_wait"].asUInt();
  return 5;
}

bool PellitonDriver::Load() {
  if (handle_ != nullptr) return true;
  std::string path = OwnFolder() + "/Pelliton.dll";
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  record_("Pelliton.load", handle_ != nullptr ? "1" : std::string("0,") + dlerror());
  return handle_ != nullptr;
}

void PellitonDriver::Init() {
  if (initialised_ || !Load()) return;
  auto init = Export<bool (*)()>(handle_, "proxy_init");
  if (init == nullptr) return;
  initialised_ = init();
  record_("Pelliton.proxy_init", Flag(initialised_));
}

void PellitonDriver::Start(int32_t game_id) {
  AccConfig config;
  if (!ConfigFor(game_id, config)) return;  // not a game this engine accelerates itself
  std::string game = std::to_string(game_id);
  if (!initialised_) Init();
  AddRoutes();
  auto set_cfg = Export<bool (*)(char*, int)>(handle_, "set_proxy_cfg");
  auto fresh = Export<void (*)(const char*, const char*)>(handle_, "fresh_token");
  auto start = Export<bool (*)()>(handle_, "start_proxy");
  auto check = Export<bool (*)(unsigned)>(handle_, "check_domain");
  auto by_tag = Export<bool (*)(const char*, char*, int)>(handle_, "get_proxy_ip_by_tag");
  if (!initialised_ || !set_cfg || !fresh || !start || !check || !by_tag) {
    raise_(3, "3;" + game);
    return;
  }
  // A new game brings new rules: the running interception stops first.
  if (running_) Stop();
  std::string text = config.config;
  bool ok = set_cfg(text.data(), static_cast<int>(text.size()));
  record_("Pelliton.set_proxy_cfg", Flag(ok));
  if (!ok) {
    raise_(3, "3;" + game);
    return;
  }
  fresh(config.user.c_str(), config.password.c_str());
  record_("Pelliton.fresh_token", config.user);
  ok = start();
  record_("Pelliton.start_proxy", Flag(ok));
  if (!ok) {
    raise_(3, "3;" + game);
    return;
  }
  running_ = true;
  game_ = game_id;
  current_ = config;
  ok = check(CheckWait());
  record_("Pelliton.check_domain", Flag(ok));
  if (!ok) {
    // The acceleration server relays nothing: the game would lose its traffic.
    Stop();
    raise_(3, "4;" + game);
    return;
  }
  char address[64] = {};
  ok = by_tag("default", address, sizeof address);
  record_("Pelliton.get_proxy_ip_by_tag", ok ? std::string("1,") + address : "0");
  raise_(3, "2;" + game + ";" + (ok ? address : ""));
}

void PellitonDriver::UpdateToken() {
  if (!running_) return;
  auto fresh = Export<void (*)(const char*, const char*)>(handle_, "fresh_token");
  if (fresh == nullptr) return;
  AccConfig config;
  if (ConfigFor(game_, config)) current_ = config;  // credentials may have been renewed
  fresh(current_.user.c_str(), current_.password.c_str());
  record_("Pelliton.fresh_token", current_.user);
}

void PellitonDriver::Stop() {
  if (!running_) return;
  auto stop = Export<void (*)()>(handle_, "stop_proxy");
  if (stop == nullptr) return;
  stop();
  running_ = false;
  record_("Pelliton.stop_proxy", "");
}

void PellitonDriver::Release() {
  if (!initialised_) return;
  auto uninit = Export<void (*)()>(handle_, "proxy_uninit");
  if (uninit == nullptr) return;
  uninit();  // stops a running interception first
  // The engine's thread outlives the library's use: what OpenSSL keeps per thread for the
  // library (error and random states) goes now, as it would when a thread of its own ended.
  if (auto thread_stop = Export<void (*)()>(handle_, "OPENSSL_thread_stop")) thread_stop();
  running_ = false;
  initialised_ = false;
  record_("Pelliton.proxy_uninit", "");
}

}  // namespace dravik
