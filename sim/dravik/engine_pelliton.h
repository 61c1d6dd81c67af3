// Engine mode's acceleration: the engine drives Pelliton.dll, loaded from the engine library's
// own folder, as the real engine does. Per game id a configuration document and credentials
// come from the script's "pelliton" member or from DravikTest_SetAccConfig:
//
//   "pelliton": {
//     "1001": {"config": {...the configuration document...}, "user": "player", "password": "..."},
//     "check_wait": 5,                // seconds check_domain waits (default 5)
//     "routes": ["198.51.100.7:7000 127.0.0.1:5000"]  // the virtual network (nf_routes.h lines)
//   }
//
// "routes" go into the packet filter's table (the one Pelliton.dll uses in this process) before
// the first start, each once: a game started by another process, with nfhook.so preloaded, then
// reaches its virtual servers through the interception. Each is recorded as "Net.add_route".
//
// The document goes to the library exactly as the file spells it (the library reads members by
// position); "config" may also be the document as a JSON string. Every export call
// is recorded like an entry point, named "Pelliton.<export>" with its result (fresh_token with
// the user name only: the password is never written to the journal).
//
// All work runs on the engine's thread, in the order the entry points were called.
#pragma once
#include <cstdint>
#include <functional>
#include <set>
#include <string>

namespace dravik {

struct AccConfig {
  std::string config;  // the configuration document as text
  std::string user;
  std::string password;
};

class PellitonDriver {
 public:
  using RecordFn = std::function<void(const std::string& name, const std::string& args)>;
  using EventFn = std::function<void(int32_t id, const std::string& text)>;

  PellitonDriver(RecordFn record, EventFn raise) : record_(std::move(record)), raise_(std::move(raise)) {}

  // A configuration for the game from DravikTest_SetAccConfig (wins over the script's).
  void SetConfig(int32_t game_id, const AccConfig& config);
  void ForgetConfigs();
  // Engine mode applies: the script has a "pelliton" member or a test set a configuration.
  bool Active();
  // A configuration is known for the game (engine mode's start drives Pelliton for it).
  bool HasConfig(int32_t game_id);
  // Pelliton intercepts for a started game (engine thread).
  bool Running() const { return running_; }

  // The entry points' work (engine thread).
  void Init();
  void Start(int32_t game_id);
  void UpdateToken();
  void Stop();
  void Release();

 private:
  bool Load();
  void AddRoutes();
  bool ConfigFor(int32_t game_id, AccConfig& out);
  unsigned CheckWait();

  RecordFn record_;
  EventFn raise_;
  void* handle_ = nullptr;
  bool initialised_ = false;
  bool running_ = false;
  int32_t game_ = 0;
  AccConfig current_;
  std::set<std::string> routes_;  // route lines already in the filter (under the configs' lock)
};

}  // namespace dravik
