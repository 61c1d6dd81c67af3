#include "win32/debug.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "win32/codepage.h"

namespace win32 {
namespace {
std::mutex g_lock;
std::function<void(const std::wstring&)> g_sink;
}  // namespace

void SetDebugOutputSink(std::function<void(const std::wstring&)> sink) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_sink = std::move(sink);
}

}  // namespace win32

void OutputDebugStringW(LPCWSTR text) {
  std::wstring t = text ? text : L"";
  std::lock_guard<std::mutex> guard(win32::g_lock);
  if (win32::g_sink) win32::g_sink(t);
  if (getenv("KESTRUN_DEBUG_OUTPUT")) {
    std::string u = win32::WideToUtf8(t);
    fprintf(stderr, "[debug] %s%s", u.c_str(), !u.empty() && u.back() == '\n' ? "" : "\n");
  }
}

void OutputDebugStringA(LPCSTR text) {
  OutputDebugStringW(win32::AnsiToWide(text ? text : "").c_str());
}

BOOL IsDebuggerPresent() { return FALSE; }
