// The main window: the window host (panes, title buttons, tray, close and exit), the crash
// markers and programs it runs, and its prompts and popups for panes.
#include "ui/cmainframehost.h"

#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <filesystem>

#include "acc/ccommonwnd.h"
#include "acc/ccurrentaccpane.h"
#include "acc/cgameaccpane.h"
#include "acc/cgamelistpane.h"
#include "acc/cmonitorwnd.h"
#include "acc/csearchpane.h"
#include "acc/ctoolwnds.h"
#include "base/logger.h"
#include "base/string_util.h"
#include "base/thread_id.h"
#include "base/toast.h"
#include "datacenter/apihostselection.h"
#include "datacenter/cdatacenter.h"
#include "datacenter/cdbhelper.h"
#include "datacenter/clogichelper.h"
#include "datacenter/servicehosts.h"
#include "datacenter/systemhelper.h"
#include "support/httptransfer.h"
#include "ui/caboutwnd.h"
#include "ui/cmainframehost_internal.h"
#include "ui/cmenupane.h"
#include "ui/cnoticewnd.h"
#include "base/cpromptwnd.h"
#include "ui/cuimanager.h"
#include "ui/cuserinfomenu.h"
#include "ui/menu.h"
#include "ui/timer_manager.h"
#include "web/ccenterwnd.h"
#include "web/cloginwnd.h"
#include "web/cnorealnameauthorwnd.h"
#include "web/crealnameauthorwnd.h"
#include "web/crechargewnd.h"
#include "web/download_page.h"
#include "web/page_addresses.h"
#include "web/crecommendrechargewnd.h"
#include "web/crepurchasewnd.h"

using mainframe::kUmain;
using mainframe::LiveWindow;

namespace {

const wchar_t kExitQuestion[] = L"您正在加速游戏，退出客户端会\n停止加速，确认退出吗？";

void HideIfLive(ui::Window* w) {
  if (LiveWindow(w)) w->ShowWindow(false, false);
}

void EndOwnPageServers() {
  for (DWORD pid : pages::OwnPageServers()) {
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
    if (!process) continue;
    TerminateProcess(process, 0);
    CloseHandle(process);
  }
}

bool IsHttpAddress(const std::wstring& url) {
  std::wstring lower = ToLowerWString(url);
  return lower.rfind(L"http://", 0) == 0 || lower.rfind(L"https://", 0) == 0;
}

std::wstring Today() { return Utf8ToWide(FormatDate(_time64(nullptr))); }

// A stored schedule date; empty or unreadable counts as long past (0).
int64_t StoredDate(const std::wstring& text) {
  if (text.empty()) return 0;
  int64_t t = ParseDateTime(WideToUtf8(text));
  return t < 0 ? 0 : t;
}

// One step of an advert schedule: true when the popup may show (count and date updated).
bool ScheduleStep(int32_t& count, std::wstring& date, int32_t interval_days, int32_t max_count) {
  std::wstring today = Today();
  int64_t now_day = ParseDateTime(WideToUtf8(today));
  if (now_day - StoredDate(date) >= (int64_t)interval_days * 86400) {
    count = 1;
    date = today;
    return true;
  }
  if (count >= max_count) return false;
  ++count;
  return true;
}

}  // namespace

// ------------------------------------------------------------------ window host

CMainFrameHost::CMainFrameHost(const std::wstring& class_name) {
  m_strClassName = class_name;
  m_trayIcon.cbSize = 956;
  m_trayIcon.uFlags = NIF_ICON;
  m_trayIcon.uID = 0;
}

CMainFrameHost::~CMainFrameHost() {
  // A window that goes without the exit steps (tests, a failed start) leaves no icon behind.
  if (m_bTrayAdded) RemoveTrayIcon();
  for (HICON icon : {m_hBigIcon, m_hSmallIcon, m_trayIcon.hIcon}) {
    if (icon) DestroyIcon(icon);
  }
  // The chooser and its two panes live as long as the main window (the chooser's own final
  // message keeps it).
  delete m_pSvrWnd;
  delete m_pNodeWnd;
  if (m_pCommonWnd && m_pCommonWnd->GetHWND()) m_pCommonWnd->Destroy();
  delete m_pCommonWnd;
}

void CMainFrameHost::InitWindow() {
  CenterWindow();
  CreateTrayIcon();
  // Panes, each into its container; a missing container leaves the pane unattached.
  if (!m_pLeftNavPane) {
    m_pLeftNavPane = std::make_unique<CLeftNavigationBarPane>(L"qzf\\left_navigation_bar\\navigation_bar.xml", this, Hosts());
    AttachPane(m_pLeftNavPane.get(), L"switch_vb");
  }
  // The game pane, the acceleration pane, the game list, the search box and the chooser
  // (created hidden); the game pane first, since the next two find their container in it.
  if (!m_pGameAccPane) CreateAccPanes();
  if (!m_pMainPage) {
    m_pMainPage = std::make_unique<CMainPage>(L"qzf\\main\\main.xml", this);
    AttachPane(m_pMainPage.get(), L"function_operation_vb");
  }
  if (!m_pDownloadPage) {
    if (auto* box = dynamic_cast<ui::Box*>(FindControl(L"function_operation_vb"))) {
      auto* page = new CDownloadPage(Hosts());
      page->Build();
      box->Add(page);
      m_pDownloadPage = page;
    }
  }
  BindTitleButtons();

  // Automatic login: a saved account 500 ms from now, else the QR-code address.
  CDataCenter* dc = CDataCenter::GetInstance();
  if (dc->m_clientConfig.GetAutoLogin() != 0) {
    CUserMgr account = dc->GetUserCopy();
    if (account.m_bLogin) {
      PostDelayedTask(THREAD_UI, ToWeakCallback([this, account] { AutoLoginTask(account); }), delays.auto_login_ms);
    } else {
      PostTask(THREAD_PROTO, [] { RequestQrCodeTask(); });
    }
  } else {
    std::lock_guard<std::recursive_mutex> lock(dc->m_userLock);
    dc->m_userMgr.m_bLogin = false;
  }
  EndOwnPageServers();
  CLogicHelper::StartLocalWebServer();
}

void CMainFrameHost::AttachPane(UIPaneBase* pane, const std::wstring& container) {
  if (auto* box = dynamic_cast<ui::Box*>(FindControl(container))) pane->AddToShow(box);
}

void CMainFrameHost::BindTitleButtons() {
  if (ui::Control* c = FindControl(L"systemclosebtn")) {
    c->AttachClick(ToWeakCallback([this](ui::EventArgs*) {
      OnCloseButton();
      return true;
    }));
  }
  // "minbtn": the kit's own minimise (WindowImplBase::OnButtonClick).
  if (ui::Control* c = FindControl(L"rechargebtn")) {
    c->AttachClick(ToWeakCallback([this](ui::EventArgs* a) {
      ShowRecommendRechargeWnd(a->pSender);
      return true;
    }));
  }
  if (ui::Control* c = FindControl(L"msgbtn")) {
    c->AttachClick(ToWeakCallback([this](ui::EventArgs*) {
      if (m_pMainPage) m_pMainPage->ShowNewsWnd();
      return true;
    }));
  }
  if (ui::Control* c = FindControl(L"menu_btn")) {
    c->AttachClick(ToWeakCallback([this](ui::EventArgs*) {
      auto* menu = new CMenuPane(GetHWND(), Hosts());
      KeepUntilClosed(m_pMenuPane, menu);  // it closes itself when it loses the focus
      menu->ShowMenu();
      return true;
    }));
  }
}

void CMainFrameHost::CreateTrayIcon() {
  SetText(L"Kestrun加速器");
  if (!m_hBigIcon) {
    m_hBigIcon = LoadImageW(nullptr, MAKEINTRESOURCEW(108), IMAGE_ICON, GetSystemMetrics(SM_CXICON),
                            GetSystemMetrics(SM_CYICON), 0);
  }
  if (m_hBigIcon) SendMessageW(GetHWND(), WM_SETICON, ICON_BIG, (LPARAM)m_hBigIcon);
  if (!m_hSmallIcon) {
    m_hSmallIcon = LoadImageW(nullptr, MAKEINTRESOURCEW(108), IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                              GetSystemMetrics(SM_CYSMICON), 0);
  }
  if (m_hSmallIcon) SendMessageW(GetHWND(), WM_SETICON, ICON_SMALL, (LPARAM)m_hSmallIcon);
  m_trayIcon.uFlags |= NIF_TIP;
  wcsncpy(m_trayIcon.szTip, L"Kestrun加速器", 127);
  m_trayIcon.szTip[127] = 0;
  if (!m_trayIcon.hIcon) m_trayIcon.hIcon = LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(107), IMAGE_ICON, 0, 0, 0);
  if (GetHWND() && IsWindow(GetHWND())) {
    m_trayIcon.uFlags |= NIF_MESSAGE;
    m_trayIcon.hWnd = GetHWND();
    m_trayIcon.uCallbackMessage = kTrayMessage;
  }
  Shell_NotifyIconW(NIM_ADD, &m_trayIcon);
  m_bTrayAdded = true;
  KLOG_INFO(kUmain) << L"===========CreateTrayIcon()============= ";
}

void CMainFrameHost::RemoveTrayIcon() {
  BOOL removed = Shell_NotifyIconW(NIM_DELETE, &m_trayIcon);
  m_bTrayAdded = false;
  // Outside observers (the end-to-end run) see the icon leave exactly once.
  KLOG_INFO(kUmain) << L"RemoveTrayIcon " << (removed ? 1 : 0);
}

LRESULT CMainFrameHost::FilterMessage(UINT msg, WPARAM wp, LPARAM lp, bool& handled) {
  handled = false;
  switch (msg) {
    case WM_MOVE:
      PositionPopups();
      return 0;
    case WM_NCLBUTTONDOWN:
      if (ui::Control* login = FindControl(L"login_btn")) login->SetFocus();
      return 0;
    case kTrayMessage:
      if (lp == WM_LBUTTONUP) {
        ActiveWindow();
      } else if (lp == WM_RBUTTONUP) {
        POINT pt{0, 0};
        GetCursorPos(&pt);
        ShowTrayMenu(pt);
      }
      return 1;
    default:
      return 0;
  }
}

void CMainFrameHost::ShowTrayMenu(POINT pt) {
  auto* menu = new nim_comp::CMenuWnd(GetHWND());
  if (!menu->Init(L"menu\\tray_menu.xml", ui::UiPoint{pt.x, pt.y})) return;  // logged by the kit
  SendMessageW(GetHWND(), WM_NCACTIVATE, TRUE, 0);
  if (ui::Control* show = menu->FindControl(L"mu_showframe")) {
    show->AttachClick(ToWeakCallback([this](ui::EventArgs*) {
      ActiveWindow();
      return true;
    }));
  }
  if (ui::Control* exit_item = menu->FindControl(L"mu_exit")) {
    exit_item->AttachClick(ToWeakCallback([this, menu](ui::EventArgs*) {
      menu->ShowWindow(false, false);
      Close(0);
      return true;
    }));
  }
}

bool CMainFrameHost::OnCloseButton() {
  SettingInfo info;
  CDataCenter::GetInstance()->m_clientConfig.GetSettingInfo(info);
  if (info.close_warn != 0 && info.close_quit == 0) {
    ShowWindow(false, false);
    return true;
  }
  if (info.close_quit != 0 && IsAccelerating()) {
    if (ShowModalPrompt(kExitQuestion, L"确定") != 1) return false;
  }
  if (info.close_warn != 0) {
    Close(0);
    return true;
  }
  auto* exit_wnd = new CExitWnd(GetHWND());
  KeepUntilClosed(m_pExitWnd, exit_wnd);
  exit_wnd->ShowExitWnd();
  return true;
}

void CMainFrameHost::Close(UINT code) {
  LogoutOnClose();
  UIWndBase::Close(code);
}

void CMainFrameHost::LogoutOnClose() {
  KLOG_INFO(kUmain) << L"CMainFrameHost::Logout --->";
  CDataCenter* dc = CDataCenter::GetInstance();
  {
    std::lock_guard<std::recursive_mutex> lock(dc->m_userLock);
    dc->m_userMgr.Clear();
  }
  if (m_pLeftNavPane) m_pLeftNavPane->ShowLoggedOut();
  KLOG_INFO(kUmain) << L"login out";
}

LRESULT CMainFrameHost::OnClose(UINT, WPARAM, LPARAM, BOOL& handled) {
  if (IsAccelerating()) {
    // Only a close that did not come through the close override (Alt+F4) finds it so.
    if (ShowModalPrompt(kExitQuestion, L"确定") != 1) {
      handled = TRUE;
      return 0;
    }
    m_pCurrentAccPane->StopAcc();
  }
  if (m_pLeftNavPane) m_pLeftNavPane->ShowLoggedOut();
  HidePopups();
  CUIManager::GetInstance()->Stop();
  // Without the Engin thread the exit task runs here, else the process would never quit.
  if (!PostTask(THREAD_ENGIN, [] { CUIManager::ExitTask(); })) CUIManager::ExitTask();
  if (!m_bReleased) {
    ShowWindow(false, false);
    RemoveTrayIcon();
    KLOG_INFO(kUmain) << L"===========ReleaseOnExit()============= ";
    m_bReleased = true;
  }
  handled = FALSE;
  return 0;
}

void CMainFrameHost::HidePopups() {
  HideIfLive(m_pExitWnd);
  HideIfLive(m_pRepairToolWnd);
  HideIfLive(m_pGameReportWnd);
  HideIfLive(m_pVersionLowWnd);
  HideIfLive(m_pCommonWnd);
  if (CMonitorWnd* mon = CUIManager::GetInstance()->ExistingMonitorWnd()) HideIfLive(mon);
  HideIfLive(m_pLoginWnd);
  HideIfLive(m_pCenterWnd);
  HideIfLive(m_pRechargeWnd);
  HideIfLive(m_pRecommendRechargeWnd);
  HideIfLive(m_pMenuPane);
  HideIfLive(m_pAboutWnd);
  HideIfLive(m_pUserInfoMenu);
}

void CMainFrameHost::PositionPopups() {
  RECT r;
  if (!::GetWindowRect(GetHWND(), &r)) return;
  if (LiveWindow(m_pCommonWnd))
    SetWindowPos(m_pCommonWnd->GetHWND(), nullptr, r.left + 200, r.top + 80, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  if (CMonitorWnd* mon = CUIManager::GetInstance()->ExistingMonitorWnd()) {
    if (LiveWindow(mon)) mon->CenterWindow();
  }
}

LRESULT CMainFrameHost::OnMouseMove(UINT, WPARAM, LPARAM lp, BOOL& handled) {
  handled = FALSE;
  if (!LiveWindow(m_pUserInfoMenu)) return 0;
  POINT pt{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
  bool in_avatar = pt.x >= 40 && pt.x < 125 && pt.y >= 90 && pt.y < 155;
  POINT screen = pt;
  ClientToScreen(GetHWND(), &screen);
  RECT menu;
  bool in_menu = ::GetWindowRect(m_pUserInfoMenu->GetHWND(), &menu) && screen.x >= menu.left && screen.x < menu.right &&
                 screen.y >= menu.top && screen.y < menu.bottom;
  if (!in_avatar && !in_menu) m_pUserInfoMenu->Close(1);
  return 0;
}

// ------------------------------------------------------------------ after-login popups

void CMainFrameHost::CheckVersion(const std::wstring& caller, std::function<void()> passed, ui::Control* origin) {
  CDataCenter* dc = CDataCenter::GetInstance();
  if (dc->m_nVersionResult < 0) {
    m_versionWaiters[caller] = std::move(passed);
    m_versionCall.Start(
        this, origin,
        [] {
          std::wstring minimum = CLogicHelper::DownloadUpdateInfo();
          std::wstring own;
          GetFileVersionString(win32::ModulePath(), own);
          return CompareVersionStrings(minimum, own) ? 0 : 1;
        },
        [this](int verdict) {
          CDataCenter::GetInstance()->m_nVersionResult = verdict;
          std::map<std::wstring, std::function<void()>> waiters;
          waiters.swap(m_versionWaiters);
          if (verdict == 0) {
            ShowVersionLowWnd();
            return;
          }
          for (auto& waiter : waiters) waiter.second();
        });
    return;
  }
  if (dc->m_nVersionResult > 0) {
    passed();
    return;
  }
  ShowVersionLowWnd();
}

void CMainFrameHost::ShowVersionLowWnd() {
  auto* version_wnd = new CVersionLowWnd(GetHWND());
  KeepUntilClosed(m_pVersionLowWnd, version_wnd);
  version_wnd->ShowWnd();
}

void CMainFrameHost::ShowAdvertWnd() {
  CDataCenter* dc = CDataCenter::GetInstance();
  const auto& list = dc->m_userSession.m_adverts[1].adverts;
  if (list.empty()) return;
  AdvertInfo entry = list.front();
  std::wstring link = Utf8ToWide(entry.link);
  if (!IsHttpAddress(link)) link.clear();
  nim_comp::Toast::ShowAdvert(GetHWND(), entry.v4, &CMainFrameHost::OnAdvertResult, entry.v192 == 1 ? 1 : 0, 1,
                              entry.picturePath, link);
}

void CMainFrameHost::ShowClientAdvert() {
  KLOG_INFO(kUmain) << L"CMainFrameHost::ShowClientAdvert  --->";
  CDataCenter* dc = CDataCenter::GetInstance();
  const auto& list = dc->m_userSession.m_adverts[2].adverts;
  if (list.empty()) return;
  AdvertInfo entry = list.front();
  SettingInfo info;
  dc->m_clientConfig.GetSettingInfo(info);
  if (!ScheduleStep(info.client_adv_count, info.client_adv_time, entry.intervalDays, entry.maxCount)) return;
  dc->m_clientConfig.SetSettingInfo(info);
  if (!IsLoadableImageFile(entry.picturePath)) return;  // the showing is spent all the same
  std::wstring link = Utf8ToWide(entry.link);
  if (!IsHttpAddress(link)) link.clear();
  nim_comp::Toast::ShowAdvert(GetHWND(), entry.v4, &CMainFrameHost::OnAdvertResult, entry.v192 == 1 ? 1 : 0, 2,
                              entry.picturePath, link);
}

void CMainFrameHost::OnAdvertResult(int32_t advert_id, int32_t kind) {
  if (advert_id > 0) {
    PostTask(THREAD_ENGIN, [advert_id] { CDataCenter::GetInstance()->m_engineLogicHelper.BannerBury(advert_id); });
  }
  CDataCenter* dc = CDataCenter::GetInstance();
  const auto& list = dc->m_userSession.m_adverts[2].adverts;
  if (kind == 2 && !list.empty() && list.front().v188 == 1) {
    if (CMainFrameHost* main = CUIManager::GetInstance()->ExistingMainFrameHost()) main->ShowRecommendPopup();
  }
}

void CMainFrameHost::ShowRecommendPopup() {
  KLOG_INFO(kUmain) << L"CMainFrameHost::ShowRecommendPopup  --->";
  CDataCenter* dc = CDataCenter::GetInstance();
  if (dc->m_userSession.m_toolSetting.is_off_index_activity_popue == 0) {
    KLOG_INFO(kUmain) << L"is_off_index_activity_popue==0 ";
    return;
  }
  SettingInfo info;
  dc->m_clientConfig.GetSettingInfo(info);
  const auto& list = dc->m_userSession.m_adverts[2].adverts;
  if (list.empty()) {
    KLOG_INFO(kUmain) << L"clientAdvertiseList.vctItems.empty()==true ";
    return;
  }
  AdvertInfo entry = list.front();
  const STExpiredTime& st = dc->m_userSession.m_expiredTime;
  bool has_mobile = !dc->GetUserCopy().mobile_num.empty();
  bool paying = st.is_pay_user == 1 && has_mobile && st.expiry_moment <= _time64(nullptr);
  bool non_paying = st.is_pay_user == 0 && has_mobile;
  if (!paying && !non_paying) return;
  if (!ScheduleStep(info.recharge_adv_count, info.recharge_adv_time, entry.intervalDays, entry.maxCount)) return;
  dc->m_clientConfig.SetSettingInfo(info);
  KLOG_INFO(kUmain) << (paying ? L"st.is_pay_user=1 and ShowRecommendRechargeWnd() "
                               : L"st.is_pay_user=0 and ShowRecommendRechargeWnd() ");
  ShowRecommendRechargeWnd();
}

// ------------------------------------------------------------------ crash markers, programs

void CMainFrameHost::CheckCrashMarkers() {
  std::string run, dll;
  CDBHelper::ReadDataFile(run, L"run.txt");
  CDBHelper::ReadDataFile(dll, L"dll.txt");
  if (atoi(run.c_str()) == 1) {
    if (dll == "1") {
      PostTask(THREAD_ENGIN, [] { UploadEngineCrash(); });
    } else {
      PostTask(THREAD_ENGIN, [] { UploadClientCrash(); });
    }
  }
  PostTask(THREAD_ENGIN, [] { PostStatistics(); });
  CDBHelper::WriteBinaryFile(L"run.txt", "0");
}

namespace {
void DeletePack(const std::wstring& path) {
  if (!path.empty() && PathFileExistsW(path.c_str())) DeleteFileW(path.c_str());
}
}  // namespace

void CMainFrameHost::UploadClientCrash() {
  CDataCenter* dc = CDataCenter::GetInstance();
  if (dc->m_engineLogicHelper.IsLoaded()) {
    PostTask(THREAD_LOG, [] { KLOG_INFO(L"log\\Logic.log") << L"CEngineLogicHelper::CrashDumpBury:"; });
    dc->m_engineLogicHelper.CrashDumpBury();
  }
  std::wstring path = CLogicHelper::PackCrashLogs();
  if (!path.empty()) {
    CLogicHelper::UploadLogReq(path);
    KLOG_INFO(kUmain) << L"CMainFrameHost::CrashUpload Client Crash <-----fileName=" << path;
  }
  DeletePack(path);
}

void CMainFrameHost::UploadEngineCrash() {
  CDataCenter* dc = CDataCenter::GetInstance();
  std::wstring path = CLogicHelper::PackCrashLogs();
  if (!path.empty()) {
    dc->m_engineLogicHelper.SetUserData("{\"evn\":\"engincrash\"}");
    CLogicHelper::UploadLogReq(path);
    KLOG_INFO(kUmain) << L"CMainFrameHost::CrashUpload Engin Crash <-----fileName=" << path;
  }
  DeletePack(path);
  CDBHelper::WriteBinaryFile(L"dll.txt", "0");
}

void CMainFrameHost::PostStatistics() {
  std::string command = FormatString("{\"evn\":\"poststatics\", \"value\":%d}", 4);
  CDataCenter::GetInstance()->m_engineLogicHelper.SetUserData(command.c_str());
}

void CMainFrameHost::StartGamePathSearch() {
  std::wstring folder = win32::ModuleFolder();
  ShellExecuteW(nullptr, L"open", (folder + L"Orrikel.exe").c_str(), nullptr, folder.c_str(), SW_SHOWNORMAL);
}

void CMainFrameHost::RunUpdater(std::wstring program, std::wstring parameters) {
  std::string hold = CDataCenter::GetInstance()->m_userSession.m_toolSetting.updater_text;
  if (hold.empty()) {
    KLOG_INFO(kUmain) << L"CMainFrameHost::RunUpdater  no hold time: start " << program;
    ShellExecuteW(nullptr, L"open", program.c_str(), parameters.c_str(), nullptr, SW_SHOW);
    return;
  }
  const int64_t hold_time = hold.size() <= 7 ? 0 : ParseDateTime(hold);
  if (hold_time <= 0) {
    KLOG_INFO(kUmain) << L"CMainFrameHost::RunUpdater  hold time \"" << hold << L"\" unusable: the updater stays off";
    return;
  }
  const int64_t left = hold_time - _time64(nullptr);
  if (left <= 0) {
    KLOG_INFO(kUmain) << L"CMainFrameHost::RunUpdater  hold time " << hold << L" passed: start " << program;
    ShellExecuteW(nullptr, L"open", program.c_str(), parameters.c_str(), nullptr, SW_SHOW);
    return;
  }
  const bool set = ui::TimerManager::GetInstance()->AddCancelableTimer(
      m_timerFlag.GetWeakFlag(),
      ToWeakCallback([this, hold_time, program, parameters] { OnUpdaterTimer(hold_time, program, parameters); }),
      delays.updater_period_ms, ui::TimerManager::kRepeatForever);
  KLOG_INFO(kUmain) << L"CMainFrameHost::RunUpdater  held until " << hold << L" (" << left << L" s): "
                    << (set ? L"checked every " + std::to_wstring(delays.updater_period_ms) + L" ms"
                            : std::wstring(L"the timer could not be set"));
}

void CMainFrameHost::OnUpdaterTimer(int64_t hold_time, const std::wstring& program, const std::wstring& parameters) {
  const int64_t left = hold_time - _time64(nullptr);
  if (left > 0) {
    KLOG_INFO(kUmain) << L"CMainFrameHost::OnUpdaterTimer  hold still running, " << left << L" s left";
    return;
  }
  m_timerFlag.Cancel();
  KLOG_INFO(kUmain) << L"CMainFrameHost::OnUpdaterTimer  hold over: start " << program;
  ShellExecuteW(nullptr, L"open", program.c_str(), parameters.c_str(), nullptr, SW_SHOW);
}

// ------------------------------------------------------------------ services

int CMainFrameHost::ShowModalPrompt(std::wstring text, std::wstring ok_text) {
  return ShowModalPromptOver(GetHWND(), std::move(text), std::move(ok_text));
}

bool CMainFrameHost::ShowPrompt(std::wstring text) {
  m_pPromptWnd = ShowNonModalPrompt(GetHWND(), std::move(text));
  return true;
}

int CMainFrameHost::ShowSuccessToast(std::wstring title, std::wstring text) {
  m_pSuccessToastWnd = new CSuccessToastWnd(GetHWND());
  m_pSuccessToastWnd->ShowToast(std::move(title), std::move(text));
  return 0;
}

bool CMainFrameHost::ShowUserInfoMenu() {
  if (m_pUserInfoMenu) return true;
  m_pUserInfoMenu = new CUserInfoMenu(GetHWND(), Hosts());
  m_pUserInfoMenu->ShowMenu();
  if (m_pUserInfoMenu) {
    m_pUserInfoMenu->SetCloseCallback(ToWeakCallback([this](const std::wstring&) { m_pUserInfoMenu = nullptr; }));
  }
  return true;
}

bool CMainFrameHost::ShowRechargeTipsWnd() {
  m_pRechargeTipsWnd = new CRechargeTipsWnd(GetHWND(), this);
  m_pRechargeTipsWnd->ShowWnd();
  return true;
}

void CMainFrameHost::ShowRepairTool() {
  KLOG_INFO(kUmain) << L"CMainFrameHost::ShowRepairTool";
  auto* tool = new CRepairToolWnd(GetHWND(), L"uiRepair", this);
  std::weak_ptr<nbase::WeakFlag> alive = tool->GetWeakFlag();
  tool->InitDnsChoices();
  if (alive.expired()) return;  // the kit destroyed a window that failed in its creation
  if (!tool->GetHWND()) {
    delete tool;
    return;
  }
  KeepUntilClosed(m_pRepairToolWnd, tool);
}

void CMainFrameHost::ShowGameReportWnd() {
  KLOG_INFO(kUmain) << L"CMainFrameHost::ShowGameReportWnd";
  auto* wnd = new CGameReportWnd(GetHWND(), this);
  std::weak_ptr<nbase::WeakFlag> alive = wnd->GetWeakFlag();
  wnd->ShowReportWnd();
  if (alive.expired()) return;
  if (!wnd->GetHWND()) {
    delete wnd;
    return;
  }
  KeepUntilClosed(m_pGameReportWnd, wnd);
}

void CMainFrameHost::ShowRechargeWnd(const std::wstring& charge_id, ui::Control* origin) {
  ShowRechargeWnd(WideToUtf8(charge_id), origin);
}

void CMainFrameHost::ShowToast(std::wstring icon, std::wstring text) {
  ui::Control* strip = FindControl(L"toastbox");
  if (strip && strip->IsVisible()) m_bToastIdle = false;
  if (ui::Control* ic = FindControl(L"showicon")) {
    if (!icon.empty()) {
      ic->SetVisible(true);
      ic->SetBkImage(icon);
    } else {
      ic->SetVisible(false);
    }
  }
  if (auto* label = dynamic_cast<ui::Label*>(FindControl(L"showtext"))) label->SetText(text);
  if (!strip) return;
  strip->SetVisible(true);
  PostDelayedTask(THREAD_UI, ToWeakCallback([this] {
    if (m_bToastIdle) {
      if (ui::Control* s = FindControl(L"toastbox")) s->SetVisible(false);
    } else {
      m_bToastIdle = true;
    }
  }), delays.toast_ms);
}
