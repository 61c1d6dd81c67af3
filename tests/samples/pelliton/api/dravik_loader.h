// Loads the engine stand-in Dravik.dll by name from the build's program folder, with the entry
// points and test calls the acceleration roads use, and collects its events.
#pragma once
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace road {

// Events the engine raised (its callback is a plain function: one collector per process).
struct engine_events {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::pair<int32_t, std::string>> events;

  static engine_events& instance() {
    static engine_events e;
    return e;
  }
  static void callback(int32_t id, const char* text) {
    engine_events& e = instance();
    std::lock_guard guard(e.lock);
    e.events.emplace_back(id, text ? text : "");
    e.changed.notify_all();
  }
  void clear() {
    std::lock_guard guard(lock);
    events.clear();
  }
  // The text of the first event `id` after the first `skip` ones; "" after the time-out.
  std::string wait(int32_t id, size_t skip, int timeout_ms) {
    std::unique_lock guard(lock);
    std::string found;
    changed.wait_for(guard, std::chrono::milliseconds(timeout_ms), [&] {
      size_t seen = 0;
      for (const auto& e : events) {
        if (e.first != id) continue;
        if (seen++ == skip) {
          found = e.second;
          return true;
        }
      }
      return false;
    });
    return found;
  }
};

struct dravik_dll {
  void* handle = nullptr;
  int32_t (*Init)(int32_t, void (*)(int32_t, const char*)) = nullptr;
  int32_t (*StartAccerate)(int32_t, int32_t, int32_t) = nullptr;
  int32_t (*StopAccerate)() = nullptr;
  int32_t (*UpdateToken)() = nullptr;
  int32_t (*Release)() = nullptr;
  void (*Reset)() = nullptr;
  int32_t (*WaitIdle)(int32_t) = nullptr;
  int32_t (*LoadScript)(const char*) = nullptr;
  void (*SetAccConfig)(int32_t, const char*, const char*, const char*) = nullptr;

  template <typename F>
  void get(F& f, const char* name) {
    f = reinterpret_cast<F>(dlsym(handle, name));
    ASSERT_NE(f, nullptr) << name;
  }
  void load() {
    std::string path = std::string(KESTRUN_TEST_BIN_DIR) + "/Dravik.dll";
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    get(Init, "Init");
    get(StartAccerate, "StartAccerate");
    get(StopAccerate, "StopAccerate");
    get(UpdateToken, "UpdateToken");
    get(Release, "Release");
    get(Reset, "DravikTest_Reset");
    get(WaitIdle, "DravikTest_WaitIdle");
    get(LoadScript, "DravikTest_LoadScript");
    get(SetAccConfig, "DravikTest_SetAccConfig");
  }
};

}  // namespace road
