#include "win32/startup.h"

#include <cerrno>
#include <atomic>
#include <mutex>
#include <set>

#include "win32/error.h"
#include "win32/fail_calls.h"
#include "win32/handle.h"

namespace {
std::atomic<int> g_ole{0};
std::mutex g_gdi_mu;
std::set<ULONG_PTR> g_gdi_tokens;
ULONG_PTR g_next_token = 0x1000;

bool Fail(const char* call, DWORD error) {
  if (!win32::ShouldFailCall(call)) return false;
  SetLastError(error);
  return true;
}
}  // namespace

HRESULT OleInitialize(LPVOID) {
  if (Fail("OleInitialize", ERROR_NOT_ENOUGH_MEMORY)) return E_OUTOFMEMORY;
  ++g_ole;
  return S_OK;
}
void OleUninitialize() {
  if (g_ole.load() > 0) --g_ole;
}
HRESULT CoInitializeEx(LPVOID, DWORD) {
  if (Fail("CoInitializeEx", ERROR_NOT_ENOUGH_MEMORY)) return E_OUTOFMEMORY;
  return S_OK;
}
void CoUninitialize() {}
HRESULT CoInitializeSecurity(void*, LONG, void*, void*, DWORD, DWORD, void*, DWORD, void*) {
  if (Fail("CoInitializeSecurity", ERROR_INVALID_PARAMETER)) return E_FAIL;
  return S_OK;
}

namespace Gdiplus {
Status GdiplusStartup(ULONG_PTR* token, const GdiplusStartupInput* input, GdiplusStartupOutput*) {
  if (!token || !input) return InvalidParameter;
  if (Fail("GdiplusStartup", ERROR_NOT_ENOUGH_MEMORY)) return GenericError;
  std::lock_guard<std::mutex> lock(g_gdi_mu);
  *token = g_next_token++;
  g_gdi_tokens.insert(*token);
  return Ok;
}
void GdiplusShutdown(ULONG_PTR token) {
  std::lock_guard<std::mutex> lock(g_gdi_mu);
  g_gdi_tokens.erase(token);
}
}  // namespace Gdiplus

BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* icc) {
  if (!icc) return FALSE;
  if (Fail("InitCommonControlsEx", ERROR_INVALID_PARAMETER)) return FALSE;
  return TRUE;
}

namespace {
struct BeginThreadArgs {
  unsigned(WINAPI* start)(void*);
  void* arg;
};
DWORD WINAPI BeginThreadTrampoline(LPVOID p) {
  BeginThreadArgs args = *static_cast<BeginThreadArgs*>(p);
  delete static_cast<BeginThreadArgs*>(p);
  return args.start(args.arg);
}
}  // namespace

uintptr_t _beginthreadex(void*, unsigned, unsigned(WINAPI* start)(void*), void* arglist, unsigned initflag,
                         unsigned* thrdaddr) {
  if (!start || (initflag & CREATE_SUSPENDED)) {
    errno = EINVAL;
    return 0;
  }
  auto* args = new BeginThreadArgs{start, arglist};
  DWORD id = 0;
  HANDLE h = CreateThread(nullptr, 0, BeginThreadTrampoline, args, 0, &id);
  if (!h) {
    delete args;
    errno = EAGAIN;
    return 0;
  }
  if (thrdaddr) *thrdaddr = id;
  return reinterpret_cast<uintptr_t>(h);
}

namespace win32 {
int OleInitCount() { return g_ole.load(); }
int GdiplusTokensOut() {
  std::lock_guard<std::mutex> lock(g_gdi_mu);
  return (int)g_gdi_tokens.size();
}
}  // namespace win32
