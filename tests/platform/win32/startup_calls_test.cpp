// Start-up calls of a GUI program (OLE, COM security, GDI+, common controls): they succeed and
// pair with their shutdowns, fail as Windows documents when a test names them in the failure
// list, and _beginthreadex runs its procedure on a thread of its own. SetProcessDPIAware is
// found in the layer's "user32" by name, as the entry function looks it up.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <thread>

#include "win32/fail_calls.h"
#include "win32/startup.h"
#include "win32/sync.h"

namespace {

TEST(StartupCallsTest, SucceedAndPairWithTheirShutdowns) {
  win32::SetFailCallsForTest("");
  int ole = win32::OleInitCount();
  EXPECT_EQ(OleInitialize(nullptr), S_OK);
  EXPECT_EQ(win32::OleInitCount(), ole + 1);
  OleUninitialize();
  EXPECT_EQ(win32::OleInitCount(), ole);
  EXPECT_EQ(CoInitializeEx(nullptr, 0), S_OK);
  EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT, RPC_C_IMP_LEVEL_IMPERSONATE,
                                 nullptr, EOAC_NONE, nullptr),
            S_OK);
  Gdiplus::GdiplusStartupInput in;
  ULONG_PTR a = 0, b = 0;
  int out = win32::GdiplusTokensOut();
  ASSERT_EQ(Gdiplus::GdiplusStartup(&a, &in, nullptr), Gdiplus::Ok);
  ASSERT_EQ(Gdiplus::GdiplusStartup(&b, &in, nullptr), Gdiplus::Ok);
  EXPECT_NE(a, b);
  EXPECT_EQ(win32::GdiplusTokensOut(), out + 2);
  Gdiplus::GdiplusShutdown(a);
  Gdiplus::GdiplusShutdown(a);  // a token given back twice counts once
  EXPECT_EQ(win32::GdiplusTokensOut(), out + 1);
  Gdiplus::GdiplusShutdown(b);
  EXPECT_EQ(win32::GdiplusTokensOut(), out);
  INITCOMMONCONTROLSEX icc{sizeof(INITCOMMONCONTROLSEX), ICC_WIN95_CLASSES};
  EXPECT_TRUE(InitCommonControlsEx(&icc));
  EXPECT_FALSE(InitCommonControlsEx(nullptr));
}

TEST(StartupCallsTest, NamedCallsFailWithTheirErrors) {
  struct Row {
    const char* call;
    bool failed;
    DWORD error;
  };
  win32::SetFailCallsForTest("OleInitialize,GdiplusStartup,CoInitializeSecurity,InitCommonControlsEx");
  SetLastError(0);
  HRESULT hr = OleInitialize(nullptr);
  Row ole{"OleInitialize", FAILED(hr), GetLastError()};
  Gdiplus::GdiplusStartupInput in;
  ULONG_PTR token = 0;
  SetLastError(0);
  Row gdi{"GdiplusStartup", Gdiplus::GdiplusStartup(&token, &in, nullptr) != Gdiplus::Ok, GetLastError()};
  SetLastError(0);
  Row sec{"CoInitializeSecurity",
          FAILED(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 4, 3, nullptr, 0, nullptr)), GetLastError()};
  INITCOMMONCONTROLSEX icc{sizeof(INITCOMMONCONTROLSEX), ICC_WIN95_CLASSES};
  SetLastError(0);
  Row cc{"InitCommonControlsEx", !InitCommonControlsEx(&icc), GetLastError()};
  win32::SetFailCallsForTest("");
  for (const Row& r : {ole, gdi, sec, cc}) {
    EXPECT_TRUE(r.failed) << r.call;
    EXPECT_NE(r.error, 0u) << r.call;
  }
  EXPECT_EQ(ole.error, (DWORD)ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(CoInitializeEx(nullptr, 0), S_OK);  // not named: unaffected
}

unsigned WINAPI Record(void* arg) {
  static_cast<std::atomic<std::thread::id>*>(arg)->store(std::this_thread::get_id());
  return 7;
}

TEST(StartupCallsTest, BeginThreadRunsTheProcedureOnItsOwnThread) {
  std::atomic<std::thread::id> where{};
  unsigned id = 0;
  uintptr_t h = _beginthreadex(nullptr, 0, Record, &where, 0, &id);
  ASSERT_NE(h, 0u);
  EXPECT_NE(id, 0u);
  ASSERT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(h), 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(reinterpret_cast<HANDLE>(h), &code));
  EXPECT_EQ(code, 7u);
  EXPECT_NE(where.load(), std::this_thread::get_id());
  CloseHandle(reinterpret_cast<HANDLE>(h));
  EXPECT_EQ(_beginthreadex(nullptr, 0, Record, &where, CREATE_SUSPENDED, nullptr), 0u);
  EXPECT_EQ(_beginthreadex(nullptr, 0, nullptr, nullptr, 0, nullptr), 0u);
}

TEST(StartupCallsTest, SetProcessDpiAwareIsFoundInUser32) {
  HMODULE user32 = GetModuleHandleW(L"user32");
  ASSERT_NE(user32, nullptr);
  typedef BOOL(WINAPI * Fn)();
  auto fn = reinterpret_cast<Fn>(GetProcAddress(user32, "SetProcessDPIAware"));
  ASSERT_NE(fn, nullptr);
  EXPECT_TRUE(fn());
  EXPECT_TRUE(win32::ProcessIsDpiAware());
}

}  // namespace
