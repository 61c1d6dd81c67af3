#include "ui/cmainframehost.h"

#include <windows.h>
#include <shellapi.h>

#include "base/logger.h"
#include "base/thread_id.h"
#include "datacenter/cdatacenter.h"
#include "ui/builder.h"
#include "ui/cnoticewnd.h"
#include "ui/cpromptwnd.h"
#include "ui/cuimanager.h"
#include "ui/cuserinfomenu.h"
#include "ui/menu.h"

// ------------------------------------------------------------------ main window

CMainFrameHost::CMainFrameHost(const std::wstring& class_name) { m_strClassName = class_name; }

CMainFrameHost::~CMainFrameHost() = default;

void CMainFrameHost::InitWindow() {
  SetText(L"Kestrun加速器");
  m_pGameAccPane = std::make_unique<CGameAccPane>(this);
  m_pLeftNavPane = std::make_unique<CLeftNavigationBarPane>(this);
  m_pCurrentAccPane = std::make_unique<CCurrentAccPane>();
  m_pGameListPane = std::make_unique<CGameListPane>();
  m_pMainPage = std::make_unique<CMainPage>(this);
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof(nid);
  nid.hWnd = GetHWND();
  nid.uID = 1;
  nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  nid.uCallbackMessage = kTrayMessage;
  wcsncpy(nid.szTip, L"Kestrun加速器", 127);
  m_trayAdded = Shell_NotifyIconW(NIM_ADD, &nid);
}

bool CMainFrameHost::OnButtonClick(ui::EventArgs* args) {
  if (!args->pSender) return true;
  const std::wstring& name = args->pSender->GetName();
  if (name == L"systemclosebtn" || name == L"closebtn") {
    Close(0);  // the close handler decides (exit steps)
    return true;
  }
  if (name == L"minbtn") {
    SendMessageW(GetHWND(), WM_SYSCOMMAND, SC_MINIMIZE, 0);
    return true;
  }
  return true;
}

LRESULT CMainFrameHost::OnClose(UINT, WPARAM, LPARAM, BOOL& handled) {
  // The window is not destroyed by a close: the exit steps hide it and end the process.
  handled = TRUE;
  if (m_bAccelerating) {
    int answer = MessageBoxW(GetHWND(), L"您正在加速游戏，退出客户端会\n停止加速，确认退出吗？", L"Kestrun加速器", MB_OKCANCEL);
    if (answer != 1) return 0;
  }
  ReleaseOnExit();
  return 0;
}

void CMainFrameHost::ReleaseOnExit() {
  CUIManager::GetInstance()->Stop();
  if (!PostTask(THREAD_ENGIN, [] { CUIManager::ExitTask(); })) CUIManager::ExitTask();
  ShowWindow(false, false);
  RemoveTrayIcon();
  KLOG_INFO(L"log\\umain.log") << L"===========ReleaseOnExit()============= ";
}

void CMainFrameHost::RemoveTrayIcon() {
  if (!m_trayAdded) return;
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof(nid);
  nid.hWnd = GetHWND();
  nid.uID = 1;
  Shell_NotifyIconW(NIM_DELETE, &nid);
  m_trayAdded = false;
}

LRESULT CMainFrameHost::OnDestroy(UINT, WPARAM, LPARAM, BOOL& handled) {
  handled = FALSE;
  RemoveTrayIcon();
  return 0;
}

LRESULT CMainFrameHost::OnMessage(UINT msg, WPARAM, LPARAM lp, BOOL& handled) {
  handled = FALSE;
  if (msg == kTrayMessage) {
    handled = TRUE;
    if (lp == WM_LBUTTONUP || lp == WM_LBUTTONDBLCLK) ActiveWindow();
    else if (lp == WM_RBUTTONUP) ShowTrayMenu();
  }
  return 0;
}

void CMainFrameHost::ShowTrayMenu() {
  auto* menu = new nim_comp::CMenuWnd(GetHWND());
  POINT pt;
  GetCursorPos(&pt);
  if (!menu->Init(L"menu\\tray_menu.xml", ui::UiPoint{pt.x, pt.y})) return;  // logged by the kit
  auto weak = GetWeakFlag();
  if (ui::Control* exit_item = menu->FindControl(L"exit")) {
    exit_item->AttachClick([this, weak, menu](ui::EventArgs*) {
      menu->Close(0);
      if (!weak.expired()) Close(0);
      return true;
    });
  }
  if (ui::Control* show_item = menu->FindControl(L"show")) {
    show_item->AttachClick([this, weak, menu](ui::EventArgs*) {
      menu->Close(0);
      if (!weak.expired()) ActiveWindow();
      return true;
    });
  }
}

void CMainFrameHost::ShowToast(const std::wstring& icon, const std::wstring& text) {
  ui::Control* strip = FindControl(L"toast_box");
  if (auto* label = dynamic_cast<ui::Label*>(FindControl(L"toast_text"))) label->SetText(text);
  if (ui::Control* ic = FindControl(L"toast_icon")) {
    ic->SetVisible(!icon.empty());
    if (!icon.empty()) ic->SetBkImage(icon);
  }
  if (strip) {
    strip->SetVisible(true);
    PostDelayedTask(THREAD_UI, strip->ToWeakCallback([strip] { strip->SetVisible(false); }), toast_hide_ms);
  }
}

void CMainFrameHost::ShowLoginWnd(int mode) { KLOG_DEBUG(L"log\\umain.log") << L"CMainFrameHost::ShowLoginWnd " << mode; }
void CMainFrameHost::Logout() { KLOG_DEBUG(L"log\\umain.log") << L"CMainFrameHost::Logout"; }
void CMainFrameHost::OnLoginExpired() { KLOG_DEBUG(L"log\\umain.log") << L"CMainFrameHost::OnLoginExpired"; }
void CMainFrameHost::ReloadCenterPage() { KLOG_DEBUG(L"log\\umain.log") << L"CMainFrameHost::ReloadCenterPage"; }
void CMainFrameHost::UpdateExpireTime() { KLOG_DEBUG(L"log\\umain.log") << L"CMainFrameHost::UpdateExpireTime"; }
void CMainFrameHost::LoadUserAvatar() { KLOG_DEBUG(L"log\\umain.log") << L"CMainFrameHost::LoadUserAvatar"; }
void CMainFrameHost::RefreshGameList() { KLOG_DEBUG(L"log\\umain.log") << L"CMainFrameHost::RefreshGameList"; }
void CMainFrameHost::ShowOftenGames() { KLOG_DEBUG(L"log\\umain.log") << L"CMainFrameHost::ShowOftenGames"; }
void CMainFrameHost::ShowClientAdvert() { KLOG_DEBUG(L"log\\umain.log") << L"CMainFrameHost::ShowClientAdvert"; }
void CMainFrameHost::ShowRecommendPopup() { KLOG_DEBUG(L"log\\umain.log") << L"CMainFrameHost::ShowRecommendPopup"; }

void CMainFrameHost::RunUpdater(const std::wstring& program, const std::wstring& parameters) {
  ShellExecuteW(nullptr, L"open", program.c_str(), parameters.c_str(), nullptr, SW_SHOW);
}

// ------------------------------------------------------------------ services for panes and popups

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

void CMainFrameHost::ShowUserInfoMenu() {
  if (m_pUserInfoMenu) return;
  m_pUserInfoMenu = new CUserInfoMenu(GetHWND());
  m_pUserInfoMenu->ShowMenu();
  if (m_pUserInfoMenu) {
    m_pUserInfoMenu->SetCloseCallback(ToWeakCallback([this](const std::wstring&) { m_pUserInfoMenu = nullptr; }));
  }
}

void CMainFrameHost::ShowCenterWnd() { KLOG_DEBUG(L"log\\umain.log") << L"CMainFrameHost::ShowCenterWnd"; }
void CMainFrameHost::ShowRechargeWnd(std::wstring charge_id) {
  KLOG_DEBUG(L"log\\umain.log") << L"CMainFrameHost::ShowRechargeWnd " << charge_id;
}
void CMainFrameHost::ShowRepurchaseWnd() { KLOG_DEBUG(L"log\\umain.log") << L"CMainFrameHost::ShowRepurchaseWnd"; }
void CMainFrameHost::ShowRealNameAuthorWnd() { KLOG_DEBUG(L"log\\umain.log") << L"CMainFrameHost::ShowRealNameAuthorWnd"; }
void CMainFrameHost::ShowNoRealNameAuthorWnd() {
  KLOG_DEBUG(L"log\\umain.log") << L"CMainFrameHost::ShowNoRealNameAuthorWnd";
}
void CMainFrameHost::ShowRepairTool() { KLOG_DEBUG(L"log\\umain.log") << L"CMainFrameHost::ShowRepairTool"; }
void CMainFrameHost::ShowRechargeButtons(bool show) {
  KLOG_DEBUG(L"log\\umain.log") << L"CMainFrameHost::ShowRechargeButtons " << (show ? 1 : 0);
}
