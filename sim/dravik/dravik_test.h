// The scripting interface of the simulated engine library, for tests. Tests resolve these
// exports by name on the loaded library (GetProcAddress / dlsym) and drive the engine:
// read the record of calls made to it, raise engine events on its own thread, prepare the
// records its getters hand out, and call the client's host interface from its thread.
//
// The call journal (journal.h) and the engine's script (script.h) work without these: set
// KESTRUN_DRAVIK_JOURNAL and KESTRUN_DRAVIK_SCRIPT before the first call.
//
// Threads: every function may be called from any thread. Events raised with
// DravikTest_RaiseEvent are delivered in due-time order (then posting order) on the engine's
// one event thread; DravikTest_WaitIdle waits until every queued event has been delivered.
#pragma once
#include <cstdint>

#include "datacenter/engineinterface.h"

extern "C" {
// Forgets the recorded calls, the prepared records and the prepared results.
typedef void (*PFN_DravikTest_Reset)();
// The calls recorded so far, one per line: "Name|arguments" (arguments joined by ","; the
// text argument of SetUserData and ReportGame as given). Copies at most size-1 bytes and a
// NUL; returns the full length.
typedef int32_t (*PFN_DravikTest_Calls)(char* buffer, int32_t size);
// How many times the entry point was called.
typedef int32_t (*PFN_DravikTest_CallCount)(const char* name);
// Waits until the entry point was called at least count times; 1 when reached, 0 on time-out.
typedef int32_t (*PFN_DravikTest_WaitCalls)(const char* name, int32_t count, int32_t timeoutMs);
// Queues engine event id with text, raised on the engine's thread delayMs later (0: at once).
typedef void (*PFN_DravikTest_RaiseEvent)(int32_t id, const char* text, int32_t delayMs);
// Waits until the event queue is empty and no event is being delivered; 1 when idle.
typedef int32_t (*PFN_DravikTest_WaitIdle)(int32_t timeoutMs);
// The result an int-returning entry point gives from now on (default 0).
typedef void (*PFN_DravikTest_SetResult)(const char* name, int32_t value);
// Prepared records for the getters; null makes the getter return null.
typedef void (*PFN_DravikTest_SetGroupLine)(const GameLineGroup* current);
typedef void (*PFN_DravikTest_SetFoundGroupLine)(const GameLineGroup* found);
typedef void (*PFN_DravikTest_SetNews)(const EngineNewsBlock* news);
typedef void (*PFN_DravikTest_SetAdvert)(int32_t slot, const EngineAdvertBlock* block);  // 0..3
typedef void (*PFN_DravikTest_SetInfo)(const EngineInfoRecord* info);
// The engine's sample map (event 26 passes its address).
typedef EngineSampleMap* (*PFN_DravikTest_SampleMap)();
// Calls the host interface's operation (0 GetApiUrl, 1 GetBaseUrl, 2 SwitchApiHost,
// 3 GetAccMode) on the engine's thread and waits. Texts are copied into buffer; the integer
// result (or the text's length) is returned; -1 without a host interface.
typedef int32_t (*PFN_DravikTest_CallHost)(int32_t operation, char* buffer, int32_t size);
// The host interface pointer handed over by SetterHostSvr (null before).
typedef IHostSvrInterface* (*PFN_DravikTest_Host)();
// Reads the script file at path (null or "": the file KESTRUN_DRAVIK_SCRIPT names) in place of
// the one read before; 1 when a script is loaded.
typedef int32_t (*PFN_DravikTest_LoadScript)(const char* path);
// The script's member `area` as compact JSON: copies at most size-1 bytes and a NUL, returns
// the full length; -1 when there is no script or no such member.
typedef int32_t (*PFN_DravikTest_ScriptArea)(const char* area, char* buffer, int32_t size);
// Engine mode for game `gameId` without a script: the configuration document and credentials
// that StartAccerate hands to Pelliton.dll (engine_pelliton.h). Forgotten by DravikTest_Reset.
typedef void (*PFN_DravikTest_SetAccConfig)(int32_t gameId, const char* config, const char* user,
                                            const char* password);
}
