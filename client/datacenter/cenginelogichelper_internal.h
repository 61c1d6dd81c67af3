// Shared by the engine bridge's files: cenginelogichelper.cpp (loading the engine, the commands,
// the host interface), cenginelogichelper_events.cpp (the engine's events) and
// cenginelogichelper_tasks.cpp (the acceleration tasks, the login and the token refresh).
#pragma once
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>

class UserSession;

namespace engine_bridge {

inline const wchar_t kEngineLog[] = L"log\\Engine.log";
inline const wchar_t kLogicLog[] = L"log\\Logic.log";
inline const int32_t kAccountInUse = 400334;

// The time of the last UpdateToken call made to the engine (tick count).
extern std::atomic<uint32_t> g_lastTokenUpdate;

// Posts one level-0 statement to THREAD_LOG; the closure owns its text.
void PostLog(const wchar_t* file, std::wstring text);
// The values joined by "--".
std::wstring Values(std::initializer_list<int64_t> values);
// The command text as it may appear in a log line: the account token is masked.
std::wstring MaskedCommand(const char* json);
// JSON string escaping for a value put into a command by a format.
std::string JsonEscape(const std::string& text);
// A heap copy of the text, and the same as an event's RParam.
std::string* TextCopy(const std::string& text);
int64_t TextParam(const std::string& text);
UserSession& Session();

// An exported function as its own type (through the generic function type, as GetProcAddress
// results are used).
template <typename F>
F ProcOf(HMODULE module, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

}  // namespace engine_bridge
