// The simulated engine library: exports the engine's entry points, records every call with its
// arguments, raises events on its own thread and answers its getters with records prepared by
// the test (see dravik_test.h). Variants built from this source leave out single entry points
// (DRAVIK_NO_SETTERHOSTSVR, DRAVIK_NO_INIT, DRAVIK_NO_STARTACCERATE).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "datacenter/engineinterface.h"
#include "engine_games.h"
#include "engine_pelliton.h"
#include "journal.h"
#include "engine_adverts.h"
#include "script.h"

#define DRAVIK_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using Clock = std::chrono::steady_clock;

std::string Narrow(const wchar_t* text) {
  std::string out;
  if (text == nullptr) return out;
  for (; *text; ++text) {
    uint32_t c = static_cast<uint32_t>(*text);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

struct QueuedEvent {
  Clock::time_point due;
  uint64_t seq;
  int32_t id;
  std::string text;
  std::function<void()> work;  // host-interface calls run here too
};

class Engine {
 public:
  ~Engine() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cond_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void Record(const std::string& name, const std::string& args) {
    {
      // Under the lock, so the journal and the in-memory record list calls in one order.
      std::lock_guard<std::mutex> lock(mutex_);
      dravik::JournalAppend(name, args);
      calls_.push_back({name, args});
    }
    cond_.notify_all();
  }

  int32_t Result(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = results_.find(name);
    return it == results_.end() ? 0 : it->second;
  }

  void Queue(int32_t id, std::string text, int32_t delayMs, std::function<void()> work = nullptr) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
      queue_.push_back({Clock::now() + std::chrono::milliseconds(delayMs), seq_++, id, std::move(text), std::move(work)});
    }
    cond_.notify_all();
  }

  bool WaitIdle(int32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return queue_.empty() && !busy_; });
  }

  bool WaitCalls(const std::string& name, int32_t count, int32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return CountLocked(name) >= count; });
  }

  int32_t Count(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    return CountLocked(name);
  }

  std::string CallsText() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    for (const auto& call : calls_) out += call.first + "|" + call.second + "\n";
    return out;
  }

  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
    results_.clear();
    current_.reset();
    found_.reset();
    news_.reset();
    for (auto& advert : adverts_) advert.reset();
    info_.reset();
  }

  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<std::pair<std::string, std::string>> calls_;
  std::map<std::string, int32_t> results_;
  EngineEventCallback callback_ = nullptr;
  IHostSvrInterface* host_ = nullptr;
  std::unique_ptr<GameLineGroup> current_, found_;
  std::unique_ptr<EngineNewsBlock> news_;
  std::unique_ptr<EngineAdvertBlock> adverts_[4];
  std::unique_ptr<EngineInfoRecord> info_;
  EngineSampleMap samples_;

 private:
  int32_t CountLocked(const std::string& name) {
    int32_t count = 0;
    for (const auto& call : calls_) count += call.first == name ? 1 : 0;
    return count;
  }

  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      if (queue_.empty()) {
        cond_.wait(lock);
        continue;
      }
      auto next = queue_.begin();
      for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (it->due < next->due || (it->due == next->due && it->seq < next->seq)) next = it;
      }
      if (next->due > Clock::now()) {
        cond_.wait_until(lock, next->due);
        continue;
      }
      QueuedEvent event = std::move(*next);
      queue_.erase(next);
      busy_ = true;
      EngineEventCallback callback = callback_;
      lock.unlock();
      if (event.work) {
        event.work();
      } else if (callback != nullptr) {
        callback(event.id, event.text.c_str());
      }
      lock.lock();
      busy_ = false;
      cond_.notify_all();
    }
  }

  std::deque<QueuedEvent> queue_;
  uint64_t seq_ = 0;
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;
};

Engine& TheEngine() {
  static Engine engine;
  return engine;
}

// Engine mode's acceleration (engine_pelliton.h): its work runs on the engine's thread.
dravik::PellitonDriver& ThePelliton() {
  static dravik::PellitonDriver driver([](const std::string& name, const std::string& args) { TheEngine().Record(name, args); },
                                       [](int32_t id, const std::string& text) { TheEngine().Queue(id, text, 0); });
  return driver;
}

void OnEngineThread(std::function<void()> work, bool wait = false) {
  if (!wait) {
    TheEngine().Queue(0, "", 0, std::move(work));
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  TheEngine().Queue(0, "", 0, [work = std::move(work), done] {
    work();
    done->set_value();
  });
  finished.wait();
}

std::string Ints(std::initializer_list<int32_t> values) {
  std::string out;
  for (int32_t v : values) {
    if (!out.empty()) out += ",";
    out += std::to_string(v);
  }
  return out;
}

template <typename T>
T* Prepared(std::unique_ptr<T>& slot) {
  std::lock_guard<std::mutex> lock(TheEngine().mutex_);
  return slot.get();
}

template <typename T>
void Prepare(std::unique_ptr<T>& slot, const T* value) {
  std::lock_guard<std::mutex> lock(TheEngine().mutex_);
  slot.reset(value != nullptr ? new T(*value) : nullptr);
}

// Engine mode's acceleration session: a start begins a new one, a stop ends it; the figures
// and log of a session stop when it is no longer the current one.
std::atomic<uint64_t> g_session{0};

void QueueFigures(uint64_t session, std::shared_ptr<const dravik::ScriptedGame> game, size_t tick, bool wait_pelliton) {
  TheEngine().Queue(0, "", game->period_ms, [session, game, tick, wait_pelliton] {
    if (g_session.load() != session) return;
    // With Pelliton the figures begin once its interception runs (its "2;" came).
    if (wait_pelliton && !ThePelliton().Running()) return;
    if (!game->figures.empty()) TheEngine().Queue(4, game->figures[tick % game->figures.size()], 0);
    if (tick < game->log.size()) TheEngine().Queue(9, game->log[tick], 0);
    QueueFigures(session, game, tick + 1, wait_pelliton);
  });
}

// The late answers of the current start ("after_stop"), raised once StopAccerate ends it; a
// new start drops those of the one before.
std::mutex g_lateMutex;
std::vector<std::string> g_lateStatus;
int g_lateDelayMs = 0;

// Plays the script's start of a game: its status texts one after another; a "2;" text of a
// game with a Pelliton configuration is Pelliton's own start (which raises it); figures follow
// an accelerated status. (Unused in the variant built without StartAccerate.)
[[maybe_unused]] void PlayScriptedStart(int32_t gameId, const dravik::ScriptedGame& scripted) {
  uint64_t session = ++g_session;
  {
    std::lock_guard<std::mutex> lock(g_lateMutex);
    g_lateStatus = scripted.after_stop;
    g_lateDelayMs = scripted.status_delay_ms;
  }
  auto game = std::make_shared<const dravik::ScriptedGame>(scripted);
  bool pelliton = ThePelliton().Active() && ThePelliton().HasConfig(gameId);
  int delay = 0;
  for (const std::string& text : game->status) {
    delay += game->status_delay_ms;
    bool accelerated = text.rfind("2;", 0) == 0 || text == "2";
    if (accelerated && pelliton) {
      TheEngine().Queue(0, "", delay, [session, gameId] {
        if (g_session.load() == session) ThePelliton().Start(gameId);
      });
    } else {
      TheEngine().Queue(0, "", delay, [session, text] {
        if (g_session.load() == session) TheEngine().Queue(3, text, 0);
      });
    }
    if (accelerated) {
      TheEngine().Queue(0, "", delay, [session, game, pelliton] {
        if (g_session.load() == session) QueueFigures(session, game, 0, pelliton);
      });
    }
  }
}

}  // namespace

// ---- the engine's entry points ----

#ifndef DRAVIK_NO_SETTERHOSTSVR
DRAVIK_EXPORT int32_t SetterHostSvr(IHostSvrInterface* host) {
  {
    std::lock_guard<std::mutex> lock(TheEngine().mutex_);
    TheEngine().host_ = host;
  }
  TheEngine().Record("SetterHostSvr", "");
  return 0;
}
#endif

#ifndef DRAVIK_NO_INIT
DRAVIK_EXPORT int32_t Init(int32_t flag, EngineEventCallback callback) {
  {
    std::lock_guard<std::mutex> lock(TheEngine().mutex_);
    TheEngine().callback_ = callback;
  }
  TheEngine().Record("Init", Ints({flag}));
  if (ThePelliton().Active()) OnEngineThread([] { ThePelliton().Init(); });
  return TheEngine().Result("Init");
}
#endif

DRAVIK_EXPORT int32_t SetUserData(const char* json) {
  TheEngine().Record("SetUserData", json != nullptr ? json : "");
  if (dravik::AdvertsScripted() && json != nullptr && strstr(json, "\"evn\":\"userinfo\"") != nullptr) {
    // Engine mode: the signed-in user's adverts, fetched on the engine's thread, then event 5.
    TheEngine().Queue(0, "", dravik::AdvertsDelayMs(), [] {
      for (auto& slot : dravik::FetchScriptedAdverts()) Prepare(TheEngine().adverts_[slot.first], &slot.second);
      TheEngine().Queue(5, "", 0);
    });
  }
  return TheEngine().Result("SetUserData");
}

DRAVIK_EXPORT int32_t GetGroupLine(int32_t gameId, int32_t serverId) {
  TheEngine().Record("GetGroupLine", Ints({gameId, serverId}));
  if (dravik::GamesScripted()) {
    // Engine mode: the script's group of the game and server comes as event 1, or "-2".
    std::optional<dravik::ScriptedGame> game = dravik::ScriptedGameFor(gameId, serverId);
    if (game && game->group) {
      auto group = std::make_shared<GameLineGroup>(*game->group);
      TheEngine().Queue(0, "", game->group_delay_ms, [group, gameId] {
        Prepare(TheEngine().current_, group.get());
        TheEngine().Queue(1, std::to_string(gameId), 0);
      });
    } else {
      TheEngine().Queue(1, "-2", game ? game->group_delay_ms : 0);
    }
  }
  return TheEngine().Result("GetGroupLine");
}

#ifndef DRAVIK_NO_STARTACCERATE
DRAVIK_EXPORT int32_t StartAccerate(int32_t gameId, int32_t nodeId, int32_t serverId) {
  TheEngine().Record("StartAccerate", Ints({gameId, nodeId, serverId}));
  std::optional<dravik::ScriptedGame> scripted = dravik::ScriptedGameFor(gameId, serverId);
  if (scripted) PlayScriptedStart(gameId, *scripted);
  else if (ThePelliton().Active()) OnEngineThread([gameId] { ThePelliton().Start(gameId); });
  return TheEngine().Result("StartAccerate");
}
#endif

DRAVIK_EXPORT int32_t StopAccerate() {
  TheEngine().Record("StopAccerate", "");
  ++g_session;  // the scripted status, figures and log of the last start end here
  if (ThePelliton().Active()) OnEngineThread([] { ThePelliton().Stop(); });
  // An answer the engine was still working on comes all the same, after the stop.
  std::vector<std::string> late;
  int delay = 0;
  {
    std::lock_guard<std::mutex> lock(g_lateMutex);
    late.swap(g_lateStatus);
    delay = g_lateDelayMs;
  }
  int at = 0;
  for (const std::string& text : late) {
    at += delay;
    TheEngine().Queue(3, text, at);
  }
  return 0;
}

DRAVIK_EXPORT int32_t ReportGame(int32_t kind, const wchar_t* text) {
  TheEngine().Record("ReportGame", std::to_string(kind) + "," + Narrow(text));
  return TheEngine().Result("ReportGame");
}

DRAVIK_EXPORT int32_t Mendrick() {
  TheEngine().Record("Mendrick", "");
  if (std::optional<dravik::ScriptedRepair> repair = dravik::ScriptedMendrick()) {
    // The engine's repair blocks its caller for its length.
    std::this_thread::sleep_for(std::chrono::milliseconds(repair->delay_ms));
    return repair->result;
  }
  return TheEngine().Result("Mendrick");
}

DRAVIK_EXPORT int32_t UpdateToken() {
  TheEngine().Record("UpdateToken", "");
  if (ThePelliton().Active()) OnEngineThread([] { ThePelliton().UpdateToken(); });
  return 0;
}

DRAVIK_EXPORT int32_t BannerBury(int32_t advertId) {
  TheEngine().Record("BannerBury", Ints({advertId}));
  return 0;
}

DRAVIK_EXPORT int32_t CrashDumpBury() {
  TheEngine().Record("CrashDumpBury", "");
  return 0;
}

DRAVIK_EXPORT int32_t Release() {
  TheEngine().Record("Release", "");
  // Waits: the caller unloads the engine next, and the library must be uninitialised by then.
  if (ThePelliton().Active()) OnEngineThread([] { ThePelliton().Release(); }, true);
  return 0;
}

DRAVIK_EXPORT GameLineGroup* GetCurrentGroupLineInfo() {
  TheEngine().Record("GetCurrentGroupLineInfo", "");
  return Prepared(TheEngine().current_);
}

DRAVIK_EXPORT GameLineGroup* FindGroupLineInfo(int32_t gameId, int32_t serverId) {
  TheEngine().Record("FindGroupLineInfo", Ints({gameId, serverId}));
  return Prepared(TheEngine().found_);
}

DRAVIK_EXPORT EngineNewsBlock* GetNews() {
  TheEngine().Record("GetNews", "");
  return Prepared(TheEngine().news_);
}

DRAVIK_EXPORT EngineAdvertBlock* GetAvertise() {
  TheEngine().Record("GetAvertise", "");
  return Prepared(TheEngine().adverts_[0]);
}

DRAVIK_EXPORT EngineAdvertBlock* GetWndAvertise() {
  TheEngine().Record("GetWndAvertise", "");
  return Prepared(TheEngine().adverts_[1]);
}

DRAVIK_EXPORT EngineAdvertBlock* GetClientAdvertise() {
  TheEngine().Record("GetClientAdvertise", "");
  return Prepared(TheEngine().adverts_[2]);
}

DRAVIK_EXPORT EngineAdvertBlock* GetLoginAfterHeaderAdvertise() {
  TheEngine().Record("GetLoginAfterHeaderAdvertise", "");
  return Prepared(TheEngine().adverts_[3]);
}

DRAVIK_EXPORT EngineInfoRecord* GetInfomation() {
  TheEngine().Record("GetInfomation", "");
  return Prepared(TheEngine().info_);
}

DRAVIK_EXPORT int32_t GetInfoDetail(int32_t infoId) {
  TheEngine().Record("GetInfoDetail", Ints({infoId}));
  return TheEngine().Result("GetInfoDetail");
}

// ---- the scripting interface ----

DRAVIK_EXPORT void DravikTest_Reset() {
  TheEngine().Reset();
  ThePelliton().ForgetConfigs();
  std::lock_guard<std::mutex> lock(g_lateMutex);
  g_lateStatus.clear();
}

DRAVIK_EXPORT int32_t DravikTest_Calls(char* buffer, int32_t size) {
  std::string text = TheEngine().CallsText();
  if (buffer != nullptr && size > 0) {
    size_t n = std::min<size_t>(text.size(), static_cast<size_t>(size - 1));
    memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
  }
  return static_cast<int32_t>(text.size());
}

DRAVIK_EXPORT int32_t DravikTest_CallCount(const char* name) { return TheEngine().Count(name); }

DRAVIK_EXPORT int32_t DravikTest_WaitCalls(const char* name, int32_t count, int32_t timeoutMs) {
  return TheEngine().WaitCalls(name, count, timeoutMs) ? 1 : 0;
}

DRAVIK_EXPORT void DravikTest_RaiseEvent(int32_t id, const char* text, int32_t delayMs) {
  TheEngine().Queue(id, text != nullptr ? text : "", delayMs);
}

DRAVIK_EXPORT int32_t DravikTest_WaitIdle(int32_t timeoutMs) { return TheEngine().WaitIdle(timeoutMs) ? 1 : 0; }

DRAVIK_EXPORT void DravikTest_SetResult(const char* name, int32_t value) {
  std::lock_guard<std::mutex> lock(TheEngine().mutex_);
  TheEngine().results_[name] = value;
}

DRAVIK_EXPORT void DravikTest_SetGroupLine(const GameLineGroup* current) { Prepare(TheEngine().current_, current); }

DRAVIK_EXPORT void DravikTest_SetFoundGroupLine(const GameLineGroup* found) { Prepare(TheEngine().found_, found); }

DRAVIK_EXPORT void DravikTest_SetNews(const EngineNewsBlock* news) { Prepare(TheEngine().news_, news); }

DRAVIK_EXPORT void DravikTest_SetAdvert(int32_t slot, const EngineAdvertBlock* block) {
  if (slot >= 0 && slot < 4) Prepare(TheEngine().adverts_[slot], block);
}

DRAVIK_EXPORT void DravikTest_SetInfo(const EngineInfoRecord* info) { Prepare(TheEngine().info_, info); }

DRAVIK_EXPORT EngineSampleMap* DravikTest_SampleMap() { return &TheEngine().samples_; }

DRAVIK_EXPORT IHostSvrInterface* DravikTest_Host() {
  std::lock_guard<std::mutex> lock(TheEngine().mutex_);
  return TheEngine().host_;
}

DRAVIK_EXPORT int32_t DravikTest_CallHost(int32_t operation, char* buffer, int32_t size) {
  IHostSvrInterface* host = DravikTest_Host();
  if (host == nullptr) return -1;
  auto done = std::make_shared<std::promise<int32_t>>();
  std::future<int32_t> result = done->get_future();
  std::string* text = new std::string();
  TheEngine().Queue(0, "", 0, [host, operation, done, text] {
    int32_t value = 0;
    switch (operation) {
      case 0: *text = host->GetApiUrl(); value = static_cast<int32_t>(text->size()); break;
      case 1: *text = host->GetBaseUrl(); value = static_cast<int32_t>(text->size()); break;
      case 2: value = host->SwitchApiHost(); break;
      default: value = host->GetAccMode(); break;
    }
    done->set_value(value);
  });
  int32_t value = result.get();
  if (buffer != nullptr && size > 0) {
    size_t n = std::min<size_t>(text->size(), static_cast<size_t>(size - 1));
    memcpy(buffer, text->data(), n);
    buffer[n] = '\0';
  }
  delete text;
  return value;
}

DRAVIK_EXPORT int32_t DravikTest_LoadScript(const char* path) {
  return dravik::Script::Load(path != nullptr ? path : "") ? 1 : 0;
}

DRAVIK_EXPORT int32_t DravikTest_ScriptArea(const char* area, char* buffer, int32_t size) {
  Json::Value value = dravik::Script::Area(area != nullptr ? area : "");
  if (value.isNull()) return -1;
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  std::string text = Json::writeString(builder, value);
  if (buffer != nullptr && size > 0) {
    size_t n = std::min<size_t>(text.size(), static_cast<size_t>(size - 1));
    memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
  }
  return static_cast<int32_t>(text.size());
}

DRAVIK_EXPORT void DravikTest_SetAccConfig(int32_t gameId, const char* config, const char* user, const char* password) {
  if (config == nullptr) return;
  ThePelliton().SetConfig(gameId, {config, user != nullptr ? user : "", password != nullptr ? password : ""});
}
