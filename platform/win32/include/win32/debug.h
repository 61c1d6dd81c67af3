// Debugger output. There is no debugger here: OutputDebugString writes the text to stderr
// prefixed with "[debug] " only when $KESTRUN_DEBUG_OUTPUT is set, and always hands it to
// the sink tests install.
#pragma once
#include <functional>
#include <string>

#include "win32/types.h"

// OutputDebugStringW / A: one debugger message (A: ANSI text, code page 936).
void OutputDebugStringW(LPCWSTR text);
void OutputDebugStringA(LPCSTR text);
// IsDebuggerPresent: FALSE.
BOOL IsDebuggerPresent();

namespace win32 {

// Installs a sink that receives every later message as wide text (called on the calling
// thread, under a lock: keep it short); an empty function removes it.
void SetDebugOutputSink(std::function<void(const std::wstring&)> sink);

}  // namespace win32
