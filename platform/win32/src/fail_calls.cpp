#include "win32/fail_calls.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

namespace win32 {
namespace {

std::mutex g_lock;
bool g_loaded = false;
std::set<std::string> g_calls;

void ParseList(const std::string& list) {
  g_calls.clear();
  std::string name;
  for (char c : list + ",") {
    if (c == ',' || c == ' ' || c == '\t' || c == ';') {
      if (!name.empty()) g_calls.insert(name);
      name.clear();
    } else {
      name += c;
    }
  }
}

}  // namespace

bool ShouldFailCall(const char* call) {
  if (!call) return false;
  std::lock_guard<std::mutex> guard(g_lock);
  if (!g_loaded) {
    const char* env = getenv("KESTRUN_FAIL_CALLS");
    ParseList(env ? env : "");
    g_loaded = true;
  }
  return g_calls.count(call) != 0;
}

void SetFailCallsForTest(const std::string& list) {
  std::lock_guard<std::mutex> guard(g_lock);
  ParseList(list);
  g_loaded = true;
}

void ResetFailCallsForTest() {
  std::lock_guard<std::mutex> guard(g_lock);
  g_calls.clear();
  g_loaded = false;
}

}  // namespace win32
