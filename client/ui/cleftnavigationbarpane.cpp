#include "ui/cleftnavigationbarpane.h"

#include <windows.h>

#include "base/logger.h"
#include "base/string_util.h"
#include "base/thread_id.h"
#include "datacenter/cdatacenter.h"
#include "datacenter/clogichelper.h"
#include "ui/coldwnd.h"
#include "ui/timer_manager.h"
#include "web/download_page.h"

namespace {
const wchar_t kDefaultHead[] = L"left_navigation_bar_icon/head_image1.png";
}

int64_t MembershipSecondsLeft() {
  CDataCenter* dc = CDataCenter::GetInstance();
  std::lock_guard<std::recursive_mutex> lock(dc->m_userSession.m_lock);
  const STExpiredTime& t = dc->m_userSession.m_expiredTime;
  const uint64_t now = GetTickCount64();
  const int64_t elapsed = now > t.reply_tick_ms ? static_cast<int64_t>((now - t.reply_tick_ms) / 1000) : 0;
  const int64_t left = t.expired_time_stamp - elapsed;
  return left > 0 ? left : 0;
}

std::string MembershipExpiryDate() {
  CDataCenter* dc = CDataCenter::GetInstance();
  std::lock_guard<std::recursive_mutex> lock(dc->m_userSession.m_lock);
  return dc->m_userSession.m_expiredTime.expiry_date;
}

std::wstring FormatClock(int64_t seconds) {
  return FormatWString(L"%02d:%02d:%02d", static_cast<int>(seconds / 3600), static_cast<int>((seconds % 3600) / 60),
                       static_cast<int>(seconds % 60));
}

CLeftNavigationBarPane::CLeftNavigationBarPane(const std::wstring& skin_path, ui::Window* owner, const FrameHosts& hosts)
    : UIPaneBase(owner), m_hosts(hosts) {
  m_root = CreateBoxFromXml(skin_path, nullptr);
  if (m_root) m_rootAlive = m_root->GetWeakFlag();
}

CLeftNavigationBarPane::~CLeftNavigationBarPane() {
  m_timerFlag.Cancel();
  if (!m_attached && m_root) delete m_root;  // never handed to a window
}

ui::Control* CLeftNavigationBarPane::Find(const std::wstring& name) const {
  if (m_root && !m_rootAlive.expired()) return m_root->FindSubControl(name);
  return nullptr;
}

ui::Control* CLeftNavigationBarPane::repurchase_btn() const {
  if (m_repurchaseBtn) return m_repurchaseBtn;
  return m_pOwner ? m_pOwner->FindControl(L"repurchase_btn") : nullptr;
}

void CLeftNavigationBarPane::AddToShow(ui::Box* container) {
  if (!container || !m_root || m_attached) return;
  container->Add(m_root);
  m_attached = true;
  BindBtn();
  BindAndDetail();
}

void CLeftNavigationBarPane::BindBtn() {
  const std::pair<const wchar_t*, const wchar_t*> pairs[] = {
      {L"game_acc_btnb", L"acc_pane"}, {L"main_btnb", L"mainbox"}, {L"game_download_btnb", L"downloadbox"}};
  for (const auto& [button, page] : pairs) {
    ui::Control* b = Find(button);
    if (!b) continue;
    b->SetAttribute(L"keyboard", L"false");
    b->AttachButtonDown(ToWeakCallback([this](ui::EventArgs* a) { return OnNavButtonDown(a); }));
    b->AttachButtonUp([](ui::EventArgs* a) {
      // The shared handler of tab-like buttons: the kit's pressed flag is cleared, the event goes on.
      if (a->pSender) a->pSender->SetValue("pressed", false);
      return true;
    });
    b->AttachMouseEnter(ToWeakCallback([this](ui::EventArgs* a) { return OnNavButtonEnter(a); }));
    b->AttachMouseLeave(ToWeakCallback([this](ui::EventArgs* a) { return OnNavButtonLeave(a); }));
    m_entries.push_back(NavEntry{b, button, page});
  }
}

void CLeftNavigationBarPane::BindAndDetail() {
  for (const wchar_t* name : {L"game_recharge_btnb", L"login_btn", L"expired_date_btn", L"useold", L"repurchase_btn"}) {
    ui::Control* c = Find(name);
    if (!c) continue;
    c->AttachClick(ToWeakCallback([this](ui::EventArgs* a) { return OnClick(a); }));
    if (std::wstring(name) == L"repurchase_btn") m_repurchaseBtn = c;
  }
  if (ui::Control* head = Find(L"headavatar_btn")) {
    head->AttachMouseEnter(ToWeakCallback([this](ui::EventArgs* a) { return OnHeadEnter(a); }));
    head->AttachClick(ToWeakCallback([this](ui::EventArgs* a) { return OnClick(a); }));
  }
}

void CLeftNavigationBarPane::SetStateOf(ui::Control* button, ui::ControlStateType state, bool hot_alpha_zero) {
  button->SetState(state);
  if (hot_alpha_zero) button->SetHotAlpha(0);
  button->Invalidate();
}

bool CLeftNavigationBarPane::OnNavButtonDown(ui::EventArgs* args) {
  if (!args->pSender) return true;
  const std::wstring sender = args->pSender->GetName();
  for (const NavEntry& e : m_entries) {
    ui::Control* image = e.button->FindSubControl(L"Image");
    if (e.name == sender) {
      SetStateOf(e.button, ui::kControlStatePushed, false);
      if (image) SetStateOf(image, ui::kControlStatePushed, false);
      m_currentBtn = sender;
      ShowPage(e.page);
    } else {
      SetStateOf(e.button, ui::kControlStateNormal, true);
      if (image) SetStateOf(image, ui::kControlStateNormal, true);
    }
  }
  if (ui::Control* search = m_pOwner ? m_pOwner->FindControl(L"search_btn") : nullptr) search->SetFocus();
  return true;
}

bool CLeftNavigationBarPane::OnNavButtonEnter(ui::EventArgs* args) {
  ui::Control* b = args->pSender;
  if (!b || b->GetState() == ui::kControlStatePushed) return true;
  if (ui::Control* image = b->FindSubControl(L"Image")) {
    image->SetState(ui::kControlStateHot);
    image->SetHotAlpha(255);
    image->Invalidate();
  }
  return true;
}

bool CLeftNavigationBarPane::OnNavButtonLeave(ui::EventArgs* args) {
  ui::Control* b = args->pSender;
  if (!b || b->GetState() == ui::kControlStatePushed) return true;
  if (ui::Control* image = b->FindSubControl(L"Image")) SetStateOf(image, ui::kControlStateNormal, true);
  return true;
}

void CLeftNavigationBarPane::ShowPage(const std::wstring& page) {
  if (!m_pOwner) return;
  for (const wchar_t* name : {L"acc_pane", L"mainbox", L"downloadbox"}) {
    if (ui::Control* box = m_pOwner->FindControl(name)) box->SetVisible(page == name);
  }
  if (page == L"downloadbox" && m_hosts.menu) m_hosts.menu->RefreshDownloadPage();
}

void CLeftNavigationBarPane::SwitchToPage(const std::wstring& button_name) {
  // The bar's recharge entry has no page of the main window: recharging is its window, which
  // opens over the page the user is on (whose mark stays), as a click on the entry opens it.
  if (button_name == L"game_recharge_btnb") {
    if (m_hosts.nav && Debounce(m_lastRechargeClick)) m_hosts.nav->ShowRechargeWnd(std::string("123"));
    return;
  }
  for (const NavEntry& e : m_entries) {
    if (e.name == button_name) {
      SetStateOf(e.button, ui::kControlStatePushed, false);
      m_currentBtn = button_name;
      ShowPage(e.page);
    } else {
      SetStateOf(e.button, ui::kControlStateNormal, true);
    }
  }
  if (ui::Control* search = m_pOwner ? m_pOwner->FindControl(L"search_vb") : nullptr)
    search->SetVisible(m_currentBtn == L"game_acc_btnb");
}

void CLeftNavigationBarPane::SetUserName(const std::wstring& text) {
  if (auto* label = dynamic_cast<ui::Label*>(Find(L"user_name"))) label->SetText(text);
}

void CLeftNavigationBarPane::SetHeadImage(const std::wstring& path) {
  if (path.empty()) return;
  if (ui::Control* head = m_pOwner ? m_pOwner->FindControl(L"headavatar") : Find(L"headavatar")) head->SetBkImage(path);
}

void CLeftNavigationBarPane::SetLoginState(bool logged_in) {
  const bool logging_in = logged_in && !m_bLogin;
  m_bLogin = logged_in;
  if (ui::Control* c = Find(L"user_info")) c->SetVisible(logged_in);
  for (const wchar_t* name : {L"login_btn", L"new_user_tips"})
    if (ui::Control* c = Find(name)) c->SetVisible(!logged_in);
  if (logged_in) {
    CUserMgr user = CDataCenter::GetInstance()->GetUserCopy();
    SetUserName(!user.m_userName.empty() ? user.m_userName : GbkToWide(user.m_phone));
    ShowUserInfo();
    // The card renewal offer is asked once per login, not at every refresh of the membership
    // times (which comes back here through event 9); its answer comes as event 44, and one
    // request at a time.
    if (logging_in)
      m_rebuyCall.Start(this, nullptr, [] { return CLogicHelper::GetCheckRebuy(); }, [](int) {});
  }
  if (m_hosts.menu) m_hosts.menu->ShowRechargeButtons(logged_in);
}

void CLeftNavigationBarPane::ShowUserInfo() {
  CUserMgr user = CDataCenter::GetInstance()->GetUserCopy();
  std::string mobile;
  {
    CDataCenter* dc = CDataCenter::GetInstance();
    std::lock_guard<std::recursive_mutex> lock(dc->m_userSession.m_lock);
    mobile = dc->m_userSession.m_expiredTime.mobile_num;
  }
  if (mobile.empty()) {
    for (const wchar_t* name : {L"user_id", L"expired_box", L"expired_date"})
      if (ui::Control* c = Find(name)) c->SetVisible(false);
    return;
  }
  if (!MembershipExpiryDate().empty()) {
    if (ui::Control* c = Find(L"expired_date")) c->SetVisible(true);
    // The row shows before the first tick, so a tick that finds nothing left hides it again.
    if (ui::Control* c = Find(L"expired_box")) c->SetVisible(true);
    if (ui::Control* c = Find(L"user_id")) c->SetVisible(false);
    m_timerFlag.Cancel();
    UpdateExpireText();
  } else {
    if (auto* id = dynamic_cast<ui::Label*>(Find(L"user_id"))) {
      id->SetVisible(true);
      id->SetText(L"ID:" + std::to_wstring(user.m_number));
    }
    if (ui::Control* c = Find(L"expired_box")) c->SetVisible(false);
  }
}

void CLeftNavigationBarPane::UpdateExpireText() {
  if (!m_root || m_rootAlive.expired()) return;
  m_timerFlag.Cancel();
  // Each tick shows the seconds left at the end of its second (the first tick runs at once).
  int64_t left = MembershipSecondsLeft() - 1;
  auto* label = dynamic_cast<ui::Label*>(Find(L"expired_date"));
  if (label) {
    if (left <= 0) {
      label->SetText(L"");
      if (ui::Control* box = Find(L"expired_box")) box->SetVisible(false);
      return;
    }
    if (left <= 86400) {
      label->SetFixedWidth(80);
      label->SetText(FormatClock(left) + L" 到期");
    } else {
      std::string date = MembershipExpiryDate();
      if (!date.empty()) {
        label->SetFixedWidth(95);
        label->SetText(GbkToWide(date) + L" 到期");
      }
    }
  } else if (left <= 0) {
    return;  // nothing left to count
  }
  ui::TimerManager::GetInstance()->AddCancelableTimer(
      m_timerFlag.GetWeakFlag(), ToWeakCallback([this] { UpdateExpireText(); }), tick_ms, 1);
}

bool CLeftNavigationBarPane::Debounce(uint64_t& last) {
  const uint64_t now = GetTickCount64();
  if (last != 0 && now - last < static_cast<uint64_t>(debounce_ms)) return false;
  last = now;
  return true;
}

bool CLeftNavigationBarPane::OnClick(ui::EventArgs* args) {
  INavigationHost* nav = m_hosts.nav;
  if (!args->pSender || !nav) return true;
  ui::Control* sender = args->pSender;
  const std::wstring name = sender->GetName();
  if (name == L"login_btn") {
    if (m_bLogin) nav->ShowCenterWnd(sender);
    else nav->ShowLoginWnd(1, sender);
  } else if (name == L"useold") {
    if (!m_bLogin) {
      nav->ShowLoginWnd(1);
    } else {
      // The customer-service settings first (THREAD_PROTO), then the window that reads them.
      m_problemTypeCall.Start(this, sender, [] { return CLogicHelper::GetProblemType(); }, [this](int) {
        if (COldWnd* wnd = COldWnd::ShowFeedbackWnd(m_pOwner ? m_pOwner->GetHWND() : nullptr)) {
          wnd->ShowWindow(true, true);
          wnd->m_bShown = true;
        }
      });
    }
  } else if (name == L"headavatar_btn") {
    if (m_bLogin && Debounce(m_lastHeadClick)) nav->ShowCenterWnd(sender);
  } else if (name == L"game_recharge_btnb") {
    if (Debounce(m_lastRechargeClick)) nav->ShowRechargeWnd(std::string("123"), sender);
  } else if (name == L"repurchase_btn") {
    if (Debounce(m_lastRepurchaseClick)) nav->ShowRepurchaseWnd(sender);
  } else if (name == L"expired_date_btn") {
    std::string token = CDataCenter::GetInstance()->GetUserCopy().m_token;
    // The answer comes as event 9.
    m_updateTimeCall.Start(this, sender, [token] {
      CLogicHelper::GetUpdateTime(token);
      return 0;
    }, [](int) {});
  }
  return true;
}

bool CLeftNavigationBarPane::OnHeadEnter(ui::EventArgs*) {
  if (!m_bLogin || !m_hosts.nav || !m_hosts.menu) return true;
  std::string mobile;
  {
    CDataCenter* dc = CDataCenter::GetInstance();
    std::lock_guard<std::recursive_mutex> lock(dc->m_userSession.m_lock);
    mobile = dc->m_userSession.m_expiredTime.mobile_num;
  }
  if (!mobile.empty()) m_hosts.menu->ShowUserInfoMenu();
  else m_hosts.nav->ShowCenterWnd();
  return true;
}

void CLeftNavigationBarPane::ShowLoggedOut() {
  m_timerFlag.Cancel();
  SetLoginState(false);
  if (m_hosts.page) m_hosts.page->StopAcc();
  if (ui::Control* c = Find(L"user_info")) c->SetVisible(false);
  for (const wchar_t* name : {L"login_btn", L"new_user_tips"})
    if (ui::Control* c = Find(name)) c->SetVisible(true);
  SetUserName(L"");
  if (auto* id = dynamic_cast<ui::Label*>(Find(L"user_id"))) id->SetText(L"ID:");
  if (ui::Control* head = m_pOwner ? m_pOwner->FindControl(L"headavatar") : nullptr) head->SetBkImage(kDefaultHead);
  if (ui::Control* r = repurchase_btn()) r->SetVisible(false);
  if (m_hosts.menu) m_hosts.menu->ShowRechargeButtons(false);
}
