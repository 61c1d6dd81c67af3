// Failure injection for Win32 calls in a process a test starts.
//
// $KESTRUN_FAIL_CALLS names calls, separated by commas or blanks ("OleInitialize,WriteFile").
// A layer call that supports injection asks `win32::ShouldFailCall("Name")` first and, when it
// answers true, fails the way Windows documents for that call (its error code set). The list is
// read once per process, at the first question; tests inside one process set it directly.
// Thread-safety: every function may be called from any thread.
#pragma once
#include <string>

namespace win32 {

// True when `call` (exact spelling) is listed in $KESTRUN_FAIL_CALLS or by SetFailCallsForTest.
bool ShouldFailCall(const char* call);

// Replaces the list for this process (same syntax as the variable); "" clears it.
void SetFailCallsForTest(const std::string& list);

// Forgets the list so that the next question reads $KESTRUN_FAIL_CALLS again.
void ResetFailCallsForTest();

}  // namespace win32
