#include "ui/cuserinfomenu.h"

#include <windows.h>

#include "base/logger.h"
#include "base/string_util.h"
#include "base/thread_id.h"
#include "datacenter/cdatacenter.h"
#include "support/httptransfer.h"
#include "ui/cleftnavigationbarpane.h"
#include "base/outsidelinks.h"
#include "ui/timer_manager.h"

CUserInfoMenu::CUserInfoMenu(HWND owner, const FrameHosts& hosts) : m_hOwner(owner), m_hosts(hosts) {
  m_strClassName = L"uiMenu";
}

void CUserInfoMenu::ShowMenu() {
  Create(m_hOwner, m_strClassName.c_str(), 0x00CE0000, 0, true, ui::UiRect());
  if (!GetHWND()) return;
  CDataCenter* dc = CDataCenter::GetInstance();
  CUserMgr user = dc->GetUserCopy();
  int64_t end = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(dc->m_userSession.m_lock);
    end = dc->m_userSession.m_expiredTime.expiry_moment;
  }
  const bool member = end > win32::Now();
  if (ui::Control* c = FindControl(L"vip_btn1")) c->SetVisible(member);
  if (ui::Control* c = FindControl(L"vip_btn2")) c->SetVisible(!member);
  if (ui::Control* head = FindControl(L"headavatar")) {
    if (!user.m_avatarPath.empty() && IsLoadableImageFile(user.m_avatarPath)) head->SetBkImage(user.m_avatarPath);
  }
  if (auto* name = dynamic_cast<ui::Label*>(FindControl(L"user_name")))
    name->SetText(!user.m_userName.empty() ? user.m_userName : GbkToWide(user.m_phone));
  if (auto* id = dynamic_cast<ui::Label*>(FindControl(L"user_id"))) id->SetText(L"ID:" + std::to_wstring(user.m_number));
  RefreshExpireTip();
  ui::UiRect base = ui::Screen::GetWorkArea();
  if (ui::Window* o = ui::Window::FromHWND(m_hOwner); o && !o->IsMinimized()) base = o->GetWindowRect();
  ui::UiRect r = GetWindowRect();
  SetPos(ui::UiRect(base.left + 123, base.top + 65, base.left + 123 + r.GetWidth(), base.top + 65 + r.GetHeight()), false,
         SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  ShowWindow(true, true);
  InitMenuItems();
}

void CUserInfoMenu::RefreshExpireTip() {
  if (auto* tip = dynamic_cast<ui::Label*>(FindControl(L"lb_tip_expire_time"))) {
    const int64_t left = MembershipSecondsLeft();
    if (left <= 0) {
      m_timerFlag.Cancel();
      tip->SetText(L"");
      if (ui::Control* c = FindControl(L"vip_btn1")) c->SetVisible(false);
      if (ui::Control* c = FindControl(L"vip_btn2")) c->SetVisible(true);
      return;
    }
    if (left <= 86400) {
      tip->SetText(FormatClock(left) + L" 到期");
    } else {
      std::string date = MembershipExpiryDate();
      if (!date.empty()) tip->SetText(GbkToWide(date) + L" 到期");
    }
  }
  m_timerFlag.Cancel();
  ui::TimerManager::GetInstance()->AddCancelableTimer(m_timerFlag.GetWeakFlag(),
                                                      ToWeakCallback([this] { RefreshExpireTip(); }), tick_ms, 1);
}

void CUserInfoMenu::InitMenuItems() {
  for (const wchar_t* name : {L"vip_btn1", L"vip_btn2", L"mycenterbtn", L"feed_back_btn", L"quit_user_btn"}) {
    if (ui::Control* c = FindControl(name))
      c->AttachButtonDown(ToWeakCallback([this](ui::EventArgs* a) { return OnItem(a); }));
  }
}

bool CUserInfoMenu::OnItem(ui::EventArgs* args) {
  const std::wstring name = args->pSender ? args->pSender->GetName() : L"";
  INavigationHost* nav = m_hosts.nav;
  if (name == L"feed_back_btn") {
    PostOpenWebLink(this, SurveyUrl(), SW_HIDE);
  } else if (name == L"quit_user_btn") {
    KLOG_INFO(L"log\\umain.log") << L"logout:";
    auto weak = GetWeakFlag();
    PostTask(THREAD_UI, ToWeakCallback([this, weak] {
      const FrameHosts hosts = m_hosts;  // a copy: the prompt below may close this menu
      if (!hosts.nav) return;
      if (!CDataCenter::GetInstance()->GetUserCopy().m_bLogin) {
        hosts.nav->ShowLoginWnd(1);
        return;
      }
      if (hosts.page && hosts.page->IsAccelerating() && hosts.prompt &&
          hosts.prompt->ShowModalPrompt(L"您正在加速游戏，退出会导致\n加速失败，是否确认操作？", L"确定") != 1)
        return;
      hosts.nav->Logout();
      // The prompt took the focus, which may have closed this menu meanwhile.
      if (!weak.expired() && !IsClosing()) Close(1);
    }));
  } else if (!nav) {
    return true;
  } else if (name == L"vip_btn1" || name == L"vip_btn2") {
    nav->ShowRechargeWnd(std::string());
  } else if (name == L"mycenterbtn") {
    nav->ShowCenterWnd();
  }
  return true;
}

LRESULT CUserInfoMenu::OnClose(UINT, WPARAM, LPARAM, BOOL& handled) {
  handled = FALSE;
  if (m_closeCallback) {
    auto cb = std::move(m_closeCallback);
    m_closeCallback = nullptr;
    cb(L"");
  }
  return 0;
}

LRESULT CUserInfoMenu::FilterMessage(UINT msg, WPARAM, LPARAM, bool& handled) {
  handled = false;
  if (msg == WM_KILLFOCUS && !IsClosing()) Close(1);
  return 0;
}
