// Start-up calls of a GUI program that have nothing to set up on Linux: OLE, COM and its
// security, GDI+ and the common controls. Each succeeds (and counts its calls, so that the
// matching shutdown can be checked), unless the test names it in $KESTRUN_FAIL_CALLS
// ("OleInitialize", "CoInitializeEx", "CoInitializeSecurity", "GdiplusStartup",
// "InitCommonControlsEx"): then it fails as Windows documents, with the thread's last error set.
// Also the C runtime's thread start, _beginthreadex, over CreateThread.
//
// Thread-safety: any thread.
#pragma once
#include <cstdint>

#include "win32/thread.h"
#include "win32/types.h"

#ifndef S_OK
#define S_OK ((HRESULT)0L)
#endif
#ifndef S_FALSE
#define S_FALSE ((HRESULT)1L)
#endif
#ifndef E_FAIL
#define E_FAIL ((HRESULT)0x80004005L)
#endif
#ifndef E_OUTOFMEMORY
#define E_OUTOFMEMORY ((HRESULT)0x8007000EL)
#endif
#ifndef SUCCEEDED
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)
#endif

#define COINIT_APARTMENTTHREADED 0x2
#define COINIT_MULTITHREADED 0x0
#define RPC_C_AUTHN_LEVEL_PKT 4
#define RPC_C_IMP_LEVEL_IMPERSONATE 3
#define EOAC_NONE 0

HRESULT OleInitialize(LPVOID reserved);
void OleUninitialize();
HRESULT CoInitializeEx(LPVOID reserved, DWORD coinit);
void CoUninitialize();
HRESULT CoInitializeSecurity(void* security_descriptor, LONG auth_services, void* auth_list, void* reserved1,
                             DWORD authn_level, DWORD imp_level, void* auth_info, DWORD capabilities,
                             void* reserved3);

// GDI+: a token per start; GdiplusShutdown with a token that was not handed out does nothing.
namespace Gdiplus {
enum Status { Ok = 0, GenericError = 1, InvalidParameter = 2 };
struct GdiplusStartupInput {
  uint32_t GdiplusVersion = 1;
  void* DebugEventCallback = nullptr;
  BOOL SuppressBackgroundThread = FALSE;
  BOOL SuppressExternalCodecs = FALSE;
};
struct GdiplusStartupOutput {
  void* NotificationHook = nullptr;
  void* NotificationUnhook = nullptr;
};
Status GdiplusStartup(ULONG_PTR* token, const GdiplusStartupInput* input, GdiplusStartupOutput* output);
void GdiplusShutdown(ULONG_PTR token);
}  // namespace Gdiplus

#define ICC_WIN95_CLASSES 0x000000FF
#define ICC_BAR_CLASSES 0x00000004
struct INITCOMMONCONTROLSEX {
  DWORD dwSize;
  DWORD dwICC;
};
BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* icc);

// _beginthreadex: starts start(arglist) on a new thread; the handle (as uintptr_t) or 0 with
// errno set when no thread can be made. Stack size and security are ignored; a suspended start
// is not supported (0, errno EINVAL).
uintptr_t _beginthreadex(void* security, unsigned stack_size, unsigned(WINAPI* start)(void*), void* arglist,
                         unsigned initflag, unsigned* thrdaddr);

namespace win32 {
// How many OleInitialize calls succeeded minus OleUninitialize calls; the same for GDI+ tokens
// still handed out (tests of the start-up order).
int OleInitCount();
int GdiplusTokensOut();
}  // namespace win32
