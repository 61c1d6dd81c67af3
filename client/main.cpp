// Kestrun.exe: the entry function, the UI thread's start and end hooks and the single-instance
// rule. The order of the steps is binding: the log folder before the first log line, the data
// center before the command line is stored in it, the thread registrations before the first
// task is posted, the local data before the main window is built.
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/crash_handler.h"
#include "base/logger.h"
#include "mainthread.h"
#include "base/page_server.h"
#include "base/thread_id.h"
#include "base/uifonthelper.h"
#include "browser/cef_control.h"
#include "datacenter/cdatacenter.h"
#include "datacenter/clogichelper.h"
#include "datacenter/systemhelper.h"
#include "nbase/thread_manager.h"
#include "support/httptransfer.h"
#include "ui/cmainframehost.h"
#include "ui/cuimanager.h"
#include "ui/driver_server.h"
#include "ui/global_manager.h"
#include "web/page_addresses.h"
#include "win32/file.h"
#include "win32/startup.h"

namespace {

HINSTANCE g_hInstance = nullptr;
const wchar_t kLog[] = L"log\\umain.log";

}  // namespace

// ------------------------------------------------------------------ MainThread

MainThread::MainThread() : nbase::FrameworkThread("MainThread") {}

MainThread::~MainThread() {
  for (auto& slot : m_workers) slot.reset();
}

void MainThread::Init() {
  // 1. The UI thread's registration; the test driver's socket when a test asked for it.
  nbase::ThreadManager::RegisterThread(THREAD_UI);
  ui::DriverServer::StartFromEnvironment();
  // 2. Proto, Log, Engin: strictly one after another, each registered before the next.
  StartWorkerThreads(m_workers);
  // 3. The skin archive from the executable's resources (null handle when it is missing).
  ui::GlobalManager::CloseResZip();
  if (HRSRC res = FindResourceW(g_hInstance, MAKEINTRESOURCEW(110), L"THEME")) {
    HGLOBAL mem = LoadResource(g_hInstance, res);
    DWORD size = SizeofResource(g_hInstance, res);
    const void* bytes = LockResource(mem);
    if (bytes && size) ui::GlobalManager::OpenResZip(bytes, size, "");
  }
  // 4. The kit draws with cairo: there is no render factory to install.
  // 5. Resource path of the theme, no DPI adaptation by the kit, then the global styles (the
  //    "failto" fonts go through the hook the private-font loader installed in wWinMain).
  ui::GlobalManager::Startup(L"resources\\themes\\default\\", false);
  ui::GlobalManager::LoadGlobalResource();
  // 6. The string table of "lang\zh_CN": from the archive when it is open, else from disk.
  const std::wstring strings = L"resources\\lang\\zh_CN\\gdstrings.ini";
  if (ui::GlobalManager::IsUseZip()) {
    std::string bytes;
    if (ui::GlobalManager::ReadResource(L"lang\\zh_CN\\gdstrings.ini", &bytes)) ui::GlobalManager::LoadStringTable(bytes);
  } else {
    ui::GlobalManager::LoadStringTableFile(win32::ModuleFolder() + strings);
  }
  // 7. The kit's own GDI+ start and the common controls (tooltips).
  Gdiplus::GdiplusStartupInput input;
  Gdiplus::GdiplusStartup(&m_kitGdiToken, &input, nullptr);
  INITCOMMONCONTROLSEX icc{sizeof(INITCOMMONCONTROLSEX), ICC_WIN95_CLASSES};
  InitCommonControlsEx(&icc);
  // 8. The local data, with its service requests made here on the UI thread.
  CDataCenter* dc = CDataCenter::GetInstance();
  dc->LoadLocalData();
  // 9. A second instance quits here (its loop ends as soon as it runs).
  CheckSingleInstance();
  // 10. Orrikel.exe from the program folder, on the Proto thread, while the main window lives.
  CMainFrameHost* main = CUIManager::GetInstance()->GetMainFrameHost();
  PostTask(THREAD_PROTO, main->ToWeakCallback([] {
    std::wstring folder = win32::ModuleFolder();
    ShellExecuteW(nullptr, L"open", (folder + L"Orrikel.exe").c_str(), nullptr, folder.c_str(), SW_SHOWNORMAL);
  }));
  // 11.
  PostTask(THREAD_LOG, [] { KLOG(L"main.log", LOG_LEVEL_INFO) << L"show mainwnd"; });
}

void MainThread::CheckSingleInstance() {
  HWND other = FindWindowW(L"uimainframehost", L"Kestrun加速器");
  if (other) {
    if (IsIconic(other)) {
      ShowWindow(other, SW_RESTORE);
      ShowWindow(other, SW_SHOW);
    } else if (!IsWindowVisible(other)) {
      ShowWindow(other, SW_SHOW);
    }
    SetForegroundWindow(other);
    Sleep(m_instanceWaitMs);
    if (!IsWindowVisible(other)) {
      std::wstring self = GetSelfExeName();
      if (!self.empty()) KillProcessesByName(self);
    }
  } else {
    CDataCenter::GetInstance();
    std::wstring self = GetSelfExeName();
    if (!self.empty()) KillProcessesByName(self);
  }
  if (other && IsWindow(other) && IsWindowVisible(other)) {
    KLOG_INFO(kLog) << L"CheckSingleInstance: another instance is running, quit";
    PostQuitMessage(0);
    return;
  }
  // The UI manager becomes the event sink before the start-up tasks are posted, so that an early
  // event of the batch finds it.
  CUIManager::GetInstance();
  // The Proto start-up task: the local pages, then the start-up batch on a thread of its own.
  PostTask(THREAD_PROTO, [] {
    CDataCenter* dc = CDataCenter::GetInstance();
    CLogicHelper::UpdateLocalWebsite();
    auto* batch = new std::function<void()>([dc] { CLogicHelper::RunStartupBatch(dc); });
    uintptr_t h = _beginthreadex(nullptr, 0, FunctionThreadProc, batch, 0, nullptr);
    if (h == 0) {
      delete batch;  // no thread: the closure would never be freed
      KLOG_ERROR(kLog) << L"CheckSingleInstance: the start-up batch thread could not be started";
    } else {
      CloseHandle(reinterpret_cast<HANDLE>(h));
    }
  });
  // The engine start.
  PostTask(THREAD_ENGIN, [] { CDataCenter::GetInstance()->m_engineLogicHelper.Init(); });
  CUIManager::GetInstance()->ShowMainWindow();
}

void MainThread::Cleanup() {
  // 1. Downloads stopped, the in-memory account forgotten.
  CDataCenter* dc = CDataCenter::GetInstance();
  dc->m_downTaskMgr.StopAll();
  {
    std::lock_guard<std::recursive_mutex> lock(dc->m_userLock);
    dc->m_userMgr.Clear();
  }
  // The settings and other profile writes still on their way land before the end (the loop
  // has ended: this wait stops no turn of it); what a store kept busy all along is logged.
  if (!dc->m_clientConfig.WaitForWrites(m_storeFlushMs)) dc->m_clientConfig.Writer().LogPending();
  // 2. Proto, Log, Engin in this order; one still busy after the limit is given up.
  StopWorkerThreads(m_workers, m_workerStopMs);
  // 3.-4. The skin archive and the kit's resources; the kit's GDI+ token.
  ui::GlobalManager::CloseResZip();
  ui::GlobalManager::Shutdown();
  Gdiplus::GdiplusShutdown(m_kitGdiToken);
  m_kitGdiToken = 0;
  // 5.
  set_quit_properly(true);
  // 6. The local page server this process started.
  EndOwnProcessesNamed(L"Haldrum.exe");
  ui::DriverServer::Stop();
  // 7.
  nbase::ThreadManager::UnregisterThread();
}

// ------------------------------------------------------------------ wWinMain

int WINAPI wWinMain(HINSTANCE hInstance, HINSTANCE, LPWSTR lpCmdLine, int) {
  // 1.
  g_hInstance = hInstance;
  CDataCenter::GetInstance();
  // 2.
  CLogicHelper::ParseCommandLine(lpCmdLine);
  // 3.-4.
  // The logs name the account: their folder is the user's alone from the start (0700), and
  // what is made in it is too.
  win32::MakeFolderPrivate(win32::ModuleFolder() + L"log\\");
  InitLogConfig();
  // 5. The browser runtime's folder in front of PATH (no folder: a message box, then the end).
  nim_comp::CefManager::GetInstance()->AddCefDllToPath();
  // 6.
  if (FAILED(OleInitialize(nullptr))) {
    KLOG_FATAL(kLog) << L"wWinMain: OleInitialize returns with error  " << (int)GetLastError();
    return 0;
  }
  // 7. GDI+ for the private fonts, whose list holds the token.
  UIFontHelper* fonts = new UIFontHelper();
  ULONG_PTR fontGdiToken = 0;
  Gdiplus::GdiplusStartupInput gdiInput;
  Gdiplus::GdiplusStartup(&fontGdiToken, &gdiInput, nullptr);
  fonts->LoadFonts();
  auto destroyFonts = [&] {
    delete fonts;
    fonts = nullptr;
    Gdiplus::GdiplusShutdown(fontGdiToken);
  };
  // The web views reach the service's host names through the proxy a test or demo names (the
  // CA file and host map come from the same environment as the transfers').
  if (const char* proxy = getenv("KESTRUN_WEB_PROXY")) {
    nim_comp::CefNetworkSettings net = nim_comp::CefManager::GetNetworkSettings();
    net.web_proxy = proxy;
    nim_comp::CefManager::SetNetworkSettings(net);
  }
  // 8. The browser runtime, data folder "cef_temp\" below the module folder.
  auto* settings = new nim_comp::CefSettings();
  settings->locale = L"zh-CN";
  settings->accept_language_list = L"zh-CN";
  if (!nim_comp::CefManager::GetInstance()->Initialize(win32::ModuleFolder() + L"cef_temp\\", *settings, false)) {
    KLOG_FATAL(kLog) << L"wWinMain: nim_comp::CefManager::GetInstance()->Initialize returns with error  "
                     << (int)GetLastError();
    delete settings;
    destroyFonts();
    return 0;
  }
  // The web views show only the service's web pages and this program's local page server;
  // every other address goes to the shell opener instead.
  nim_comp::CefManager::SetAllowedOrigins([] { return pages::WebOrigins(); });
  // 9. DPI awareness through the layer's "user32", when it has the call.
  if (HMODULE user32 = GetModuleHandleW(L"user32")) {
    typedef BOOL(WINAPI * SetDpiAware)();
    if (auto fn = reinterpret_cast<SetDpiAware>(GetProcAddress(user32, "SetProcessDPIAware"))) fn();
  }
  // 10.
  CoInitializeEx(nullptr, 0);
  CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr,
                       EOAC_NONE, nullptr);
  // 11.
  InstallCrashHandlers();
  {
    // 12. The UI thread's body on this very thread.
    MainThread thread;
    thread.RunOnCurrentThreadWithLoop(nbase::MessageLoop::kUIMessageLoop);
    // 13.
    KLOG_INFO(kLog) << L"wWinMain: exit from thread loop. Ready to clean resource.";
    // 14.
    nim_comp::CefManager::GetInstance()->UnInitialize();
    OleUninitialize();
    // 15.
    KLOG_INFO(kLog) << L"wWinMain: exit from the process.";
  }  // 16. MainThread destroyed
  RemoveCrashHandlers();
  delete settings;
  destroyFonts();
  return 0;
}

// The Linux entry: the command line as Windows hands it to wWinMain (without the program).
int main(int argc, char** argv) {
  LoadTransferSettingsFromEnvironment();
  // Tests and demos run the local page server on a free loopback port ("127.0.0.1:0").
  if (const char* address = getenv("KESTRUN_PAGE_SERVER_ADDRESS"))
    CLogicHelper::SetLocalWebServerAddress(win32::Utf8ToWide(address));
  std::wstring line;
  for (int i = 1; i < argc; ++i) {
    std::wstring arg = win32::Utf8ToWidePath(argv[i]);
    bool quote = arg.empty() || arg.find_first_of(L" \t") != std::wstring::npos;
    if (!line.empty()) line += L' ';
    line += quote ? L"\"" + arg + L"\"" : arg;
  }
  return wWinMain(GetModuleHandleW(nullptr), nullptr, line.data(), SW_SHOWNORMAL);
}
