#include "ui/cmenupane.h"

#include <windows.h>

#include "base/logger.h"
#include "base/thread_id.h"
#include "datacenter/cdatacenter.h"
#include "base/outsidelinks.h"

CMenuPane::CMenuPane(HWND owner, const FrameHosts& hosts) : m_hOwner(owner), m_hosts(hosts) {
  m_strClassName = L"uiMenu";
}

void CMenuPane::ShowMenu() {
  Create(m_hOwner, m_strClassName.c_str(), 0x00CE0000, 0, true, ui::UiRect());
  if (!GetHWND()) return;
  ui::UiRect base = ui::Screen::GetWorkArea();
  if (ui::Window* o = ui::Window::FromHWND(m_hOwner); o && !o->IsMinimized()) base = o->GetWindowRect();
  ui::UiRect r = GetWindowRect();
  SetPos(ui::UiRect(base.left + 820, base.top + 50, base.left + 820 + r.GetWidth(), base.top + 50 + r.GetHeight()), false,
         SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  ShowWindow(true, true);
  InitMenuItems();
}

void CMenuPane::InitMenuItems() {
  for (const wchar_t* name : {L"myrealnameauthbtn", L"mycenterbtn", L"acc_tool_btn", L"system_set_btn", L"about_btn",
                              L"kf_btn", L"feed_back_btn", L"quit_user_btn", L"exit_btn"}) {
    if (ui::Control* c = FindControl(name))
      c->AttachButtonDown(ToWeakCallback([this](ui::EventArgs* a) { return OnItem(a); }));
  }
  auto* real = dynamic_cast<ui::Button*>(FindControl(L"myrealnameauthbtn"));
  if (CDataCenter::GetInstance()->GetUserCopy().m_brealnameauth) {
    KLOG_INFO(L"main.log") << L"=====GetUserMgr().m_brealnameauth=true======";
    if (real) {
      real->SetText(L"已实名");
      real->SetStateTextColor(ui::kControlStateNormal, L"my_authcolor");
      real->SetStateImage(ui::kControlStateNormal, L"file='menu_icon/realnameauth.png'  dest='10,10,26,26' ");
    }
  } else {
    KLOG_INFO(L"main.log") << L"=====GetUserMgr().m_brealnameauth=false======";
    if (real) {
      real->SetText(L"未实名认证");
      real->SetStateTextColor(ui::kControlStateNormal, L"my_noauthcolor");
    }
  }
}

bool CMenuPane::OnItem(ui::EventArgs* args) {
  INavigationHost* nav = m_hosts.nav;
  IMainMenuHost* menu = m_hosts.menu;
  const std::wstring name = args->pSender ? args->pSender->GetName() : L"";
  if (name == L"quit_user_btn") {
    SwitchAccount();
  } else if (name == L"exit_btn") {
    Exit();
  } else if (name == L"kf_btn") {
    if (CDataCenter::GetInstance()->GetUserCopy().m_bLogin) PostOpenWebLink(this, CustomerChatUrl(), SW_HIDE);
    else if (nav) nav->ShowLoginWnd(0);
  } else if (name == L"feed_back_btn") {
    PostOpenWebLink(this, SurveyUrl(), SW_HIDE);
  } else if (!nav || !menu) {
    return true;
  } else if (name == L"myrealnameauthbtn") {
    if (CDataCenter::GetInstance()->GetUserCopy().m_brealnameauth) nav->ShowRealNameAuthorWnd();
    else nav->ShowNoRealNameAuthorWnd();
  } else if (name == L"mycenterbtn") {
    nav->ShowCenterWnd();
  } else if (name == L"acc_tool_btn") {
    menu->ShowRepairTool();
  } else if (name == L"system_set_btn") {
    menu->ShowSettingsWnd();
  } else if (name == L"about_btn") {
    menu->ShowAboutWnd();
  }
  return true;
}

void CMenuPane::SwitchAccount() {
  KLOG_INFO(L"log\\umain.log") << L"logout:";
  PostTask(THREAD_UI, ToWeakCallback([hosts = m_hosts] {
    if (!hosts.nav) return;
    if (!CDataCenter::GetInstance()->GetUserCopy().m_bLogin) {
      hosts.nav->ShowLoginWnd(1);
      return;
    }
    if (hosts.page && hosts.page->IsAccelerating() && hosts.prompt &&
        hosts.prompt->ShowModalPrompt(L"您正在加速游戏，退出会导致\n加速失败，是否确认操作？", L"确定") != 1)
      return;
    hosts.nav->Logout();
  }));
}

void CMenuPane::Exit() {
  PostTask(THREAD_UI, ToWeakCallback([hosts = m_hosts] {
    if (!hosts.menu) return;
    if (hosts.page && hosts.page->IsAccelerating() && hosts.prompt &&
        hosts.prompt->ShowModalPrompt(L"您正在加速游戏，退出客户端会\n停止加速，确认退出吗？", L"确定") != 1)
      return;
    hosts.menu->ExitClient();
  }));
}

LRESULT CMenuPane::FilterMessage(UINT msg, WPARAM, LPARAM, bool& handled) {
  handled = false;
  if (msg == WM_KILLFOCUS && !IsClosing()) Close(1);
  return 0;
}
