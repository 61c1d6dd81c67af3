#include "acc/ccurrentaccpane.h"

#include <windows.h>
#include <win32/shellexec.h>

#include <algorithm>
#include <map>

#include "acc/ccommonwnd.h"
#include "acc/cgameaccpane.h"
#include "acc/cmonitorwnd.h"
#include "acc/crepairpoppane.h"
#include "acc/ctoolwnds.h"
#include "base/logger.h"
#include "base/string_util.h"
#include "base/thread_id.h"
#include "datacenter/cdatacenter.h"
#include "datacenter/cdbhelper.h"
#include "datacenter/clogichelper.h"
#include "support/httptransfer.h"
#include "base/outsidelinks.h"
#include "ui/timer_manager.h"
#include "win32/clock.h"
#include "win32/toolhelp.h"

#define PANE_LOG KLOG_INFO(L"log\\umain.log")

namespace {
CEngineLogicHelper* Bridge() { return &CDataCenter::GetInstance()->m_engineLogicHelper; }
}  // namespace

CCurrentAccPane::CCurrentAccPane(const std::wstring& skin_file, ui::Window* owner, bool flag, const AccHosts& hosts)
    : UIPaneBase(owner), m_hosts(hosts) {
  (void)flag;
  PANE_LOG << L"CCurrentAccPane" << skin_file;
  // The root is built with the owner's "acc_and_list_vb" as its context only; AttachContent
  // adds it to its container, once.
  if (owner && !skin_file.empty()) m_pRoot = CreateBoxFromXml(skin_file, nullptr);
}

CCurrentAccPane::~CCurrentAccPane() {
  if (m_pRoot && !m_attached) delete m_pRoot;
}

ui::Control* CCurrentAccPane::Find(const std::wstring& name) const {
  return m_pRoot ? m_pRoot->FindSubControl(name) : nullptr;
}

ui::Label* CCurrentAccPane::FindLabel(const std::wstring& name) const { return dynamic_cast<ui::Label*>(Find(name)); }

void CCurrentAccPane::AttachContent(ui::Box* container) {
  if (!container || !m_pRoot || m_attached) return;
  container->Add(m_pRoot);
  m_attached = true;
  BindPaneControls();
  BindAndDetail();
  BindClick();
  InitModeLabels();
}

void CCurrentAccPane::BindPaneControls() {
  ui::Control* adv1 = Find(L"adv1");
  ui::Control* adv2 = Find(L"adv2");
  if (adv1 && adv2) {
    adv1->AttachClick(ToWeakCallback([this](ui::EventArgs*) { return OnAdvClick(0); }));
    adv2->AttachClick(ToWeakCallback([this](ui::EventArgs*) { return OnAdvClick(1); }));
  }
  if (auto* card = Find(L"current_game_btn")) {
    card->AttachMouseEnter(ToWeakCallback([this](ui::EventArgs*) {
      OnGameCardMouseEnter();
      return true;
    }));
    card->AttachMouseLeave(ToWeakCallback([this](ui::EventArgs*) {
      OnGameCardMouseLeave();
      return true;
    }));
  }
}

void CCurrentAccPane::BindAndDetail() {
  PANE_LOG << L" CCurrentAccPane BindAndDetail";
  if (auto* b = Find(L"current_game_btn")) {
    b->AttachClick(ToWeakCallback([this](ui::EventArgs*) {
      PANE_LOG << L" CCurrentAccPane m_SwitchGameBtn ";
      if (m_hosts.page) m_hosts.page->RetBeforeGamePane();
      return true;
    }));
  }
  if (auto* b = Find(L"start_game_btn")) b->AttachClick(ToWeakCallback([this](ui::EventArgs* a) { return OnStartGameClick(a); }));
  if (auto* b = Find(L"game_path_btn")) b->AttachClick(ToWeakCallback([this](ui::EventArgs* a) { return OnGamePathClick(a); }));
  if (auto* b = Find(L"monitor_btn")) b->AttachClick(ToWeakCallback([this](ui::EventArgs* a) { return OnMonitorClick(a); }));
}

void CCurrentAccPane::BindClick() {
  PANE_LOG << L" CCurrentAccPane BindClick ";
  static const wchar_t* pairs[4][2] = {
      {L"svr_btnb", L"svr_lb"}, {L"area_btnb", L"area_lb"}, {L"node_btnb", L"node_lbtn"}, {L"model_btnb", L"model_lbtn"}};
  for (auto& p : pairs) {
    auto* box = dynamic_cast<ui::ButtonBox*>(Find(p[0]));
    if (!box) continue;
    box->SetEnabled(false);
    box->AttachClick(ToWeakCallback([this](ui::EventArgs* a) { return !OnSelectNodeClick(a); }));
    auto* label = dynamic_cast<ui::Button*>(Find(p[1]));
    if (label) {
      label->SetEnabled(false);
      label->AttachClick(ToWeakCallback([this](ui::EventArgs* a) { return !OnSelectNodeClick(a); }));
    }
    ControlBinding b;
    b.name = p[0];
    b.control = box;
    b.label = label;
    m_ChoiceButtons.push_back(b);
  }
  static const std::pair<const wchar_t*, int> phases[2] = {{L"start_acc_btn", 1}, {L"accelerate_progress_btn", 2}};
  for (auto& ph : phases) {
    ui::Control* c = Find(ph.first);
    if (!c) {
      PANE_LOG << L"ret: faile " << ph.first << L"---";
      continue;
    }
    if (ph.second == 1) c->SetEnabled(false);
    c->AttachClick(ToWeakCallback([this](ui::EventArgs* a) { return !OnGameAccClick(a); }));
    ControlBinding b;
    b.name = ph.first;
    b.control = c;
    b.v0 = ph.second;
    m_PhaseControls.push_back(b);
  }
  if (auto* feed = Find(L"btn_feed_addgroup")) {
    RequestFeedTitle();
    feed->AttachClick(ToWeakCallback([this](ui::EventArgs*) {
      if (!m_FeedUrl.empty()) PostOpenWebLink(this, m_FeedUrl, SW_SHOWNORMAL);
      return true;
    }));
  }
  if (auto* stop = Find(L"stop_acc_btn")) {
    stop->AttachClick(ToWeakCallback([this](ui::EventArgs*) {
      StopAcc();
      return true;
    }));
  }
}

void CCurrentAccPane::RequestFeedTitle() {
  // The service's advert list is asked on THREAD_PROTO; the button shows the title once known
  // and keeps its text when the request fails (the title and link stay as they were).
  FeedEntry start{false, m_FeedTitle, m_FeedUrl};
  auto source = feed_source;
  m_feedCall.Start(
      this, nullptr,
      [start, source] {
        FeedEntry entry = start;
        entry.got = source ? source(entry.title, entry.link) : CLogicHelper::GetAdvertiseList(entry.title, entry.link);
        return entry;
      },
      [this](FeedEntry entry) {
        auto* feed = dynamic_cast<ui::Label*>(Find(L"btn_feed_addgroup"));
        if (!feed) return;
        if (!entry.got) PANE_LOG << L"CCurrentAccPane feed group list failed";
        m_FeedTitle = entry.title;
        m_FeedUrl = entry.link;
        feed->SetText(m_FeedTitle);
      });
}

void CCurrentAccPane::InitModeLabels() {
  if (auto* l = FindLabel(L"model_lbtn")) l->SetText(L"模式");
  if (auto* box = Find(L"model_btnb"))
    if (auto* l = dynamic_cast<ui::Label*>(static_cast<ui::Box*>(box)->FindSubControl(L"model_lb"))) l->SetText(L"模式");
}

// ------------------------------------------------------------------ phases

void CCurrentAccPane::ShowAccPhase(int phase) {
  if (auto* vb = Find(L"start_stop_path_vb")) vb->SetVisible(phase == 3);
  for (auto& b : m_PhaseControls) b.control->SetVisible(b.v0 == phase);
}

void CCurrentAccPane::SetChoiceButtonsEnabled(bool enabled) {
  m_ChoiceEnabled = enabled;
  for (size_t i = 0; i < m_ChoiceButtons.size() && i < 4; ++i) m_ChoiceButtons[i].control->SetEnabled(enabled);
}

// ------------------------------------------------------------------ start road

bool CCurrentAccPane::OnGameAccClick(ui::EventArgs* args) {
  std::wstring name = args && args->pSender ? args->pSender->GetName() : L"";
  PANE_LOG << L" CCurrentAccPane OnGameAccClick " << name;
  if (name == L"add_game_btn") {
    if (m_hosts.page) m_hosts.page->RetBeforeGamePane();
    return true;
  }
  if (name == L"start_acc_btn") {
    if (!CDataCenter::GetInstance()->m_userMgr.m_bLogin) {
      if (m_hosts.nav) m_hosts.nav->ShowLoginWnd(1);
      return true;
    }
    if (!m_hosts.page || m_hosts.page->ConfirmStopAcc()) onStartAcc();
    return true;
  }
  return false;
}

void CCurrentAccPane::onStartAcc() {
  m_TimedOut = false;
  if (!m_hosts.nav) {
    StartAfterVersionCheck();
    return;
  }
  // A version check still out keeps the start button pending; the start goes on when it passed.
  m_hosts.nav->CheckVersion(L"start", ToWeakCallback([this] { StartAfterVersionCheck(); }), Find(L"start_acc_btn"));
}

void CCurrentAccPane::StartAfterVersionCheck() {
  CDataCenter* dc = CDataCenter::GetInstance();
  int64_t end_time;
  {
    std::lock_guard<std::recursive_mutex> lock(dc->m_userSession.m_lock);
    end_time = dc->m_userSession.m_expiredTime.expiry_moment;
  }
  if (end_time <= (int64_t)_time64(nullptr)) {
    if (m_hosts.nav) m_hosts.nav->ShowRechargeTipsWnd();
    return;
  }
  PANE_LOG << L"CCurrentAccelerate onStartAcc ";
  if (CheckOtherAccelerators()) return;
  ShowAccPhase(2);
  m_AccState = 1;
  m_StopRequested = false;
  PlayProcess(Find(L"accelerate_progress_btn"), L"game_acc_icon/accing.png");
  CEngineLogicHelper* bridge = Bridge();
  bridge->Init();
  bridge->m_bGameInfo = true;
  bridge->m_bAccelerating.store(false);
  int game = m_GameId, node = m_NodeId;
  PostTask(THREAD_ENGIN, [bridge, game, node] { StartAccTask(bridge, game, node); });
  PANE_LOG << L"UILogFile StartAcc";
  CLogicHelper::AddUserRecentGame(m_GameId);
  CMonitorWnd* mon = m_hosts.popups ? m_hosts.popups->Monitor() : nullptr;
  auto* game_name = FindLabel(L"game_name_lb");
  if (mon && Find(L"node_lb") && game_name) {
    std::wstring node_text = FindLabel(L"node_lbtn") ? FindLabel(L"node_lbtn")->GetText() : L"";
    std::wstring mode_text = FindLabel(L"model_lbtn") ? FindLabel(L"model_lbtn")->GetText() : L"";
    mon->PrimeStart(game_name->GetText(), node_text + L" " + mode_text);
  }
  SetChoiceButtonsEnabled(false);
}

bool CCurrentAccPane::CheckOtherAccelerators() {
  std::set<std::wstring> conflict;
  {
    CDataCenter* dc = CDataCenter::GetInstance();
    std::lock_guard<std::recursive_mutex> lock(dc->m_userSession.m_lock);
    for (const auto& n : dc->m_userSession.m_conflictProcesses) conflict.insert(ToUpperWString(n));
  }
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  if (!Process32FirstW(snap, &entry)) {
    CloseHandle(snap);
    return false;
  }
  wchar_t self_path[260] = {0};
  GetModuleFileNameW(nullptr, self_path, 260);
  std::wstring self = self_path;
  size_t slash = self.find_last_of(L'\\');
  if (slash != std::wstring::npos) self = self.substr(slash + 1);
  self = ToUpperWString(self);
  std::map<std::wstring, int> found;
  do {
    std::wstring name = ToUpperWString(entry.szExeFile);
    if (name == self) continue;
    if (conflict.count(name)) found.emplace(name, 0);
  } while (Process32NextW(snap, &entry));
  CloseHandle(snap);
  if (found.empty()) return false;
  std::vector<std::wstring> names;
  for (auto& f : found) names.push_back(f.first);
  last_conflicts = names;
  if (m_hosts.popups) m_hosts.popups->ShowOtherProcessWnd(names);
  return true;
}

void CCurrentAccPane::PlayProcess(ui::Control* control, const std::wstring& image) {
  PANE_LOG << L"CCurrentAccelerate: PlayProcess ";
  if (!control) return;
  control->SetVisible(true);
  m_progressFlag.Cancel();
  ui::TimerManager::GetInstance()->AddCancelableTimer(
      m_progressFlag.GetWeakFlag(),
      ToWeakCallback([this, control, image] { OnProgressTick(control, 45, image); }),
      (UINT)progress_period_ms, progress_repeat);
}

void CCurrentAccPane::OnProgressTick(ui::Control* control, int height, const std::wstring& image) {
  m_BarHeight = height;
  control->SetVisible(true);
  if (m_ProgressPx > 0.95 * control->GetFixedWidth()) {
    if (m_AccState == 2) {
      IndentifyWindowTip();
      m_WaitTicks = 0;
      AccSuccess();
      StopPlayProcess(control);
      return;
    }
    if (m_AccState == 3 || m_AccState == 4) {
      m_WaitTicks = 0;
      StopPlayProcess(control);
      AccFail();
      return;
    }
    if (m_WaitTicks > progress_wait_ticks) {
      m_WaitTicks = 0;
      OnImageTimeout();
      StopPlayProcess(control);
      return;
    }
    m_WaitTicks += 1;
  }
  if (m_WaitTicks == 0) {
    std::wstring px = std::to_wstring(m_ProgressPx), h = std::to_wstring(height);
    control->SetBkImage(L"file='" + image + L"' dest ='0,0," + px + L"," + h + L"' source ='0,0," + px + L"," + h + L"'");
    control->Invalidate();
    m_ProcessLength += 1;
    if (m_ProgressPx < 121) m_ProgressPx += 2;
    else if (m_ProgressPx < 164) m_ProgressPx += 1;
    if (auto* l = dynamic_cast<ui::Label*>(control)) l->SetText(L"开启加速中" + std::to_wstring(m_ProcessLength) + L"%");
  }
}

void CCurrentAccPane::StopPlayProcess(ui::Control* control) {
  m_progressFlag.Cancel();
  m_ProgressPx = m_BarHeight = m_ProcessLength = m_WaitTicks = 0;
  if (control) {
    control->SetBkImage(L"file='game_acc_icon/accing.png' source ='0,0,0,70'");
    control->Invalidate();
  }
}

void CCurrentAccPane::AccSuccess() {
  m_AttemptedGames.insert(m_GameId);
  SettingInfo info;
  CDataCenter* dc = CDataCenter::GetInstance();
  dc->m_clientConfig.GetSettingInfo(info);
  if (info.accmodel == 0) CLogicHelper::RemoveGameSvrMode(m_GameId, m_ServerId);
  else if (info.accmodel == 1) CLogicHelper::SetGameSvrMode(m_GameId, m_ServerId);
  PANE_LOG << L"CCurrentAccelerate: AccSuccess";
  m_AccDisplay = 2;
  ShowAccPhase(3);
  SetChoiceButtonsEnabled(true);
  m_ClockStart = GetTickCount();
  GameInfo game;
  if (m_GameId != 0 && dc->m_userSession.FindGame(m_GameId, game) && !game.acc_succ_hint.empty()) {
    if (auto* hint = FindLabel(L"acc_hint")) {
      hint->SetText(game.acc_succ_hint);
      hint->SetVisible(true);
    }
  }
  m_clockFlag.Cancel();
  ui::TimerManager::GetInstance()->AddCancelableTimer(m_clockFlag.GetWeakFlag(), ToWeakCallback([this] { OnClockTick(); }),
                                                      (UINT)clock_period_ms, 1);
  StopPlayProcess(Find(L"accelerate_progress_btn"));
  int d = m_Figures[0];
  ShowAccFigures(m_Figures[2], d + NextJitter(), Improvement(d) + NextJitter(), m_Figures[1]);
  ShowCartoon(2);
  ShowDailyAdvertWnd();
}

namespace {
std::wstring TwoDigits(uint32_t v) { return (v < 10 ? L"0" : L"") + std::to_wstring(v); }
}  // namespace

void CCurrentAccPane::OnClockTick() {
  uint32_t elapsed = GetTickCount() - m_ClockStart;
  uint32_t h = elapsed / 3600000, m = (elapsed - h * 3600000) / 60000, s = (elapsed - h * 3600000 - m * 60000) / 1000;
  if (auto* l = FindLabel(L"straight_time_h")) l->SetText(TwoDigits(h));
  if (auto* l = FindLabel(L"straight_time_m")) l->SetText(TwoDigits(m));
  if (auto* l = FindLabel(L"straight_time_s")) l->SetText(TwoDigits(s));
  m_clockFlag.Cancel();
  ui::TimerManager::GetInstance()->AddCancelableTimer(m_clockFlag.GetWeakFlag(), ToWeakCallback([this] { OnClockTick(); }),
                                                      (UINT)clock_period_ms, 1);
}

void CCurrentAccPane::PostPrompt(const std::wstring& text) {
  PostTask(THREAD_UI, ToWeakCallback([this, text] {
    if (m_hosts.prompt) m_hosts.prompt->ShowModalPrompt(text, L"确定");
  }));
}

void CCurrentAccPane::AccFail() {
  PANE_LOG << L"CCurrentAccelerate: AccFirstFail";
  if (m_AttemptedGames.count(m_GameId)) {
    PANE_LOG << L"CCurrentAccelerate: AccFail";
    StopAcc();
    PostPrompt(L"加速失败,请重新加速!");
    return;
  }
  m_AttemptedGames.insert(m_GameId);
  PostTask(THREAD_UI, ToWeakCallback([this] { ShowRepairOffer(); }));
}

CRepairPopPane* CCurrentAccPane::RepairPop() const { return m_repairPopAlive.expired() ? nullptr : m_pRepairPop; }

void CCurrentAccPane::ShowRepairOffer() {
  StopAcc();
  if (!m_hosts.prompt) return;
  if (m_hosts.prompt->ShowModalPrompt(L"检测到您本地网络异常\n请点击一键修复后重新加速", L"确定") != 1) return;
  auto* pop = new CRepairPopPane(m_hosts.prompt->OwnerWindow());
  pop->min_repair_show_ms = repair_min_show_ms;
  pop->result_show_ms = repair_result_show_ms;
  if (pop->CreateRepairWnd()) {
    m_pRepairPop = pop;
    m_repairPopAlive = pop->GetWeakFlag();
  } else {
    delete pop;
    m_pRepairPop = nullptr;
    m_repairPopAlive.reset();
  }
  std::weak_ptr<nbase::WeakFlag> popAlive = m_repairPopAlive;
  CRepairPopPane* popup = RepairPop();
  PostTask(THREAD_ENGIN, [popAlive, popup] {
    CEngineLogicHelper* bridge = Bridge();
    bridge->SetUserData("{\"evn\":\"visible_fix\", \"mode\":1}");
    int32_t result = bridge->Mendrick();
    // The resolver cache is flushed by the system program itself, never through a command
    // interpreter, and writes nothing into the current folder.
    ShellExecuteW(nullptr, L"open", L"C:\\Windows\\System32\\ipconfig.exe", L"/flushdns", nullptr, SW_HIDE);
    PostTask(THREAD_UI, [popAlive, popup, result] {
      if (!popAlive.expired()) popup->OnRepairDone(result);
    });
  });
  if (CRepairPopPane* p = RepairPop()) p->StartRepairShow(L"正在修复网络...", L"已成功修复网络...");
}

void CCurrentAccPane::OnImageTimeout() {
  PANE_LOG << L"CCurrentAccelerate: OnImage timeout";
  m_TimedOut = true;
  // A start whose state fell back to 0 (a result while logged out) returns to phase 1 too.
  if (m_AccState == 0) {
    ShowAccPhase(1);
    SetChoiceButtonsEnabled(true);
  }
  StopAcc();
  PostPrompt(L"加速超时,请稍后重试!");
}

void CCurrentAccPane::StopAcc() {
  PANE_LOG << L"UILogFile StopAcc" << m_AccState;
  if (auto* hint = Find(L"acc_hint"))
    if (hint->IsVisible()) hint->SetVisible(false);
  m_clockFlag.Cancel();
  if (m_AccState == 2) {
    m_successFlag.Cancel();
    m_CartoonPos[2] = CartoonPos();
    if (auto* c = Find(L"accing_cartoon")) c->SetVisible(false);
    RestartClock();
  }
  if (m_AccState == 0) return;
  StopPlayProcess(Find(L"accelerate_progress_btn"));
  ShowCartoon(3);
  SetChoiceButtonsEnabled(true);
  ShowAccPhase(1);
  m_AccState = 0;
  m_AccDisplay = 0;
  m_CartoonPos[0] = m_CartoonPos[1] = CartoonPos();
  if (CMonitorWnd* mon = m_hosts.popups ? m_hosts.popups->Monitor() : nullptr) mon->ResetDisplay();
  m_StopRequested = true;
  CEngineLogicHelper* bridge = Bridge();
  PostTask(THREAD_ENGIN, [bridge] {
    StopAccTask(bridge);
    KLOG_INFO(L"log\\umain.log") << L"UILogFile StopAcc";
  });
}

void CCurrentAccPane::OnEngineMissing() {
  PANE_LOG << L"CCurrentAccelerate: OnEngineMissing game " << m_GameId;
  if (m_GameId == 0 || m_AccState != 0) return;
  for (auto& b : m_PhaseControls)
    if (b.v0 == 1) b.control->SetEnabled(true);
}

// ------------------------------------------------------------------ engine results

void CCurrentAccPane::OnEnginAccRes(int code) {
  CDataCenter* dc = CDataCenter::GetInstance();
  unsigned ucode = (unsigned)code;
  if (ucode <= 5) {
    m_AccState = m_StopRequested ? 0 : code;
    if (!dc->m_userMgr.m_bLogin) m_AccState = 0;
    PANE_LOG << L"CCurrentAccelerate: OnEnginAccRes " << L"---" << m_AccState << L", m_ProcessLength：" << m_ProcessLength;
  } else if (code == 6) {
    PostTask(THREAD_UI, ToWeakCallback([this] {
      if (m_hosts.prompt) m_hosts.prompt->ShowModalPrompt(L"您的账号已经在其他设备上登录!", L"确定");
    }));
    if (m_hosts.nav) m_hosts.nav->Logout();
  } else if (code == 7) {
    PostTask(THREAD_UI, ToWeakCallback([this] {
      StopAcc();
      if (m_hosts.nav) m_hosts.nav->ShowRechargeTipsWnd();
    }));
  } else if (code == 9) {
    if (m_hosts.nav) m_hosts.nav->OnLoginExpired();
  } else if (code == 10) {
    StopAcc();
    PostPrompt(L"引擎初始化失败！");
  } else if (code == 50) {
    StopAcc();
    ShowAuthBox(L"norealauth_box", true);
  } else if (code == 51) {
    StopAcc();
    ShowAuthBox(L"realauthprotect_box", false);
  }
  if (m_TimedOut) {
    m_AccState = 0;
    m_TimedOut = false;
  }
}

void CCurrentAccPane::ShowAuthBox(const std::wstring& box_name, bool no_auth) {
  ui::Window* w = m_pOwner;
  ui::Control* box = w ? w->FindControl(box_name) : nullptr;
  if (!box && m_pRoot) box = m_pRoot->FindSubControl(box_name);
  if (!box) return;
  box->SetVisible(true);
  auto find = [&](const std::wstring& n) -> ui::Control* {
    ui::Control* c = w ? w->FindControl(n) : nullptr;
    return c ? c : (m_pRoot ? m_pRoot->FindSubControl(n) : nullptr);
  };
  auto hide = [box](ui::EventArgs*) {
    box->SetVisible(false);
    return true;
  };
  if (no_auth) {
    if (auto* close = find(L"tips_closebtn")) {
      close->DetachEvent(ui::kEventClick);
      close->AttachClick(box->ToWeakCallback(hide));
    }
    if (auto* go = find(L"gotoauth_btn")) {
      go->DetachEvent(ui::kEventClick);
      go->AttachClick(box->ToWeakCallback([box, nav = m_hosts.nav](ui::EventArgs*) {
        box->SetVisible(false);
        if (nav) nav->ShowNoRealNameAuthorWnd();
        return true;
      }));
    }
  } else {
    if (auto* c = find(L"tips_proclosebtn")) c->AttachClick(box->ToWeakCallback(hide));
    if (auto* c = find(L"protectok_btn")) c->AttachClick(box->ToWeakCallback(hide));
  }
}

void CCurrentAccPane::IndentifyWindowTip() {
  CDataCenter* dc = CDataCenter::GetInstance();
  int anti;
  {
    std::lock_guard<std::recursive_mutex> lock(dc->m_userSession.m_lock);
    anti = dc->m_userSession.m_toolSetting.identity_anti_addiction;
  }
  if (anti != 1) return;
  int minutes = GetPlayTimeLeft();
  PANE_LOG << L"CCurrentAccPane::IndentifyWindowTip GetPlayTimeLeft" << L"---" << minutes;
  ui::Window* w = m_pOwner;
  if (!w || minutes < 1) return;
  ui::Control* box = w->FindControl(L"realauthtimeprotect_box");
  if (!box && m_pRoot) box = m_pRoot->FindSubControl(L"realauthtimeprotect_box");
  if (!box) return;
  if (auto* l = dynamic_cast<ui::Label*>(static_cast<ui::Box*>(box)->FindSubControl(L"tips_time"))) l->SetText(std::to_wstring(minutes));
  box->SetVisible(true);
  auto hide = [box](ui::EventArgs*) {
    box->SetVisible(false);
    return true;
  };
  for (const wchar_t* n : {L"tips_protimeclosebtn", L"protecttimeok_btn"})
    if (auto* c = static_cast<ui::Box*>(box)->FindSubControl(n)) c->AttachClick(box->ToWeakCallback(hide));
}

int CCurrentAccPane::GetPlayTimeLeft() {
  CDataCenter* dc = CDataCenter::GetInstance();
  std::string span, birthday;
  {
    std::lock_guard<std::recursive_mutex> lock(dc->m_userSession.m_lock);
    span = dc->m_userSession.m_toolSetting.identity_continued_time;
    birthday = dc->m_userSession.m_expiredTime.user_birthday;
  }
  return PlayTimeLeft(span, birthday, (int64_t)_time64(nullptr));
}

// The minutes a minor may still accelerate: counted by the calendar (under 18 until the 18th
// birthday at local midnight) and only while now lies in the span (UTC+8), to its end, also
// across midnight; 0 otherwise.
int CCurrentAccPane::PlayTimeLeft(const std::string& span, const std::string& birthday, int64_t now) {
  if (span.empty() || birthday.size() < 8) return 0;
  for (int i = 0; i < 8; ++i)
    if (birthday[i] < '0' || birthday[i] > '9') return 0;
  int year = std::stoi(birthday.substr(0, 4)), month = std::stoi(birthday.substr(4, 2)), day = std::stoi(birthday.substr(6, 2));
  if (year <= 1970) return 0;
  char text[64];
  snprintf(text, sizeof(text), "%04d-%02d-%02d 00:00:00", year + 18, month, day);
  int64_t adult = ParseDateTime(text);
  if (adult <= 0 || now >= adult) return 0;
  std::vector<std::string> pieces, start, end;
  SplitString(span, '-', pieces);
  if (pieces.size() < 2) return 0;
  SplitString(pieces[0], ':', start);
  SplitString(pieces[1], ':', end);
  if (start.size() < 2 || end.size() < 2) return 0;
  int start_min = atoi(start[0].c_str()) * 60 + atoi(start[1].c_str());
  int end_min = atoi(end[0].c_str()) * 60 + atoi(end[1].c_str());
  time_t t = (time_t)now;
  struct tm utc;
  gmtime_r(&t, &utc);
  int now_min = ((utc.tm_hour + 8) % 24) * 60 + utc.tm_min;
  const int day_min = 24 * 60;
  int length = (end_min - start_min + day_min) % day_min;
  int into = (now_min - start_min + day_min) % day_min;
  if (into >= length) return 0;
  return length - into;
}

// ------------------------------------------------------------------ figures

int CCurrentAccPane::Improvement(int d) {
  unsigned u = (unsigned)d;
  if (u <= 40) return 95;
  if (u >= 140) return 20;
  return (int)(95 - (double)(u - 40) * 0.75);
}

int CCurrentAccPane::NextJitter() { return random_source ? random_source() % 2 : rand() % 2; }

void CCurrentAccPane::OnNetQualityTick() {
  CDataCenter* dc = CDataCenter::GetInstance();
  int fig[7];
  dc->m_userSession.GetNetFigures(fig);
  if (m_AccDisplay != 2) {
    std::copy(fig, fig + 7, m_Figures);
    return;
  }
  int delay = fig[0], loss = fig[1], flow = fig[2];
  int shown_delay = delay + NextJitter();
  int shown_improvement = Improvement(delay) + NextJitter();
  if (m_DelaySamples.size() < 20) {
    m_DelaySamples.push_back(shown_delay);
  } else {
    std::sort(m_DelaySamples.begin(), m_DelaySamples.end());
    int sum = 0;
    for (int v : m_DelaySamples) sum += v;
    int average = sum / 20, minimum = m_DelaySamples.front();
    ui::Window* w = m_pOwner;
    ui::Control* tips = w ? w->FindControl(L"net_tips") : nullptr;
    if (!tips) tips = Find(L"net_tips");
    if (tips) tips->SetVisible(!(average - minimum <= 30 && average <= 100));
    m_DelaySamples.clear();
  }
  ShowAccFigures(flow, shown_delay, shown_improvement, loss);
}

void CCurrentAccPane::ShowAccFigures(int flow, int delay, int improvement, int loss) {
  if (auto* l = FindLabel(L"delay_data_lb")) {
    l->SetStateTextColor(ui::kControlStateNormal, delay < 80 ? L"green" : delay < 100 ? L"yellow" : L"red");
    l->SetText(delay < 0 ? L"---" : std::to_wstring(delay));
  }
  if (auto* l = FindLabel(L"promote_data_lb")) {
    l->SetStateTextColor(ui::kControlStateNormal, L"green");
    l->SetText(std::to_wstring((unsigned)improvement));
  }
  if (auto* l = FindLabel(L"loss_data_lb")) {
    l->SetStateTextColor(ui::kControlStateNormal, L"green");
    l->SetText(std::to_wstring((unsigned)loss));
  }
  std::wstring text, unit;
  FlowText(flow, text, unit);
  if (auto* l = FindLabel(L"flow_data_lb")) {
    l->SetStateTextColor(ui::kControlStateNormal, L"green");
    l->SetText(text);
  }
  if (auto* l = FindLabel(L"flush_unit")) l->SetText(unit);
}

void CCurrentAccPane::FlowText(int flow, std::wstring& text, std::wstring& unit) {
  unsigned u = (unsigned)flow;
  if (u > 1024) {
    float v = (float)u / 1024;
    if (v > 1024) {
      v /= 1024;
      unit = L"G";
    } else {
      unit = L"M";
    }
    wchar_t buf[64];
    swprintf(buf, 64, L"%.1f", v);
    text = buf;
  } else {
    text = std::to_wstring(u);
    unit = L"K";
  }
}

void CCurrentAccPane::ResetAccFigures() {
  for (const wchar_t* n : {L"straight_time_h", L"straight_time_m", L"straight_time_s"})
    if (auto* l = FindLabel(n)) l->SetText(L"00");
  for (const wchar_t* n : {L"delay_data_lb", L"promote_data_lb", L"loss_data_lb", L"flow_data_lb"})
    if (auto* l = FindLabel(n)) {
      l->SetText(L"00");
      l->SetStateTextColor(ui::kControlStateNormal, L"my_color00FFEE");
    }
  for (const wchar_t* n : {L"delay_unit", L"promote_unit", L"loss_unit", L"flush_unit"})
    if (auto* l = FindLabel(n)) l->SetStateTextColor(ui::kControlStateNormal, L"my_color00FFEE");
}

void CCurrentAccPane::RestartClock() {
  m_ClockStart = GetTickCount();
  for (const wchar_t* n : {L"straight_time_h", L"straight_time_m", L"straight_time_s"})
    if (auto* l = FindLabel(n)) l->SetText(L"00");
  for (const wchar_t* n : {L"delay_data_lb", L"promote_data_lb", L"loss_data_lb", L"flow_data_lb"})
    if (auto* l = FindLabel(n)) {
      l->SetText(L"00");
      l->SetStateTextColor(ui::kControlStateNormal, L"my_color00FFEE");
    }
}


// ------------------------------------------------------------------ game and choices

void CCurrentAccPane::ShowGame(const GameInfo& game) {
  if (m_hosts.page) m_hosts.page->SelectAccTab(0);
  ShowAccPhase(1);
  SetGameLogo(game);
  if (auto* l = FindLabel(L"game_name_lb")) l->SetText(game.title);
  SetMyAccData(game);
  if (auto* b = Find(L"start_acc_btn")) b->SetEnabled(false);
}

void CCurrentAccPane::SetMyAccData(const GameInfo& game) {
  ResetAccFigures();
  m_GameTitle = game.title;
  m_GameId = game.id;
  for (auto& b : m_ChoiceButtons) {
    b.control->SetState(ui::kControlStateNormal);
    b.control->Invalidate();
  }
  SetChoiceButtonsEnabled(true);
  if (m_hosts.popups) {
    m_hosts.popups->ClearNodeLists(true);
    m_hosts.popups->SetCurrentGame(m_GameId);
  }
  PANE_LOG << L"CCurrentAccelerate: SetMyAccData Game id" << L"---" << game.id << L"---" << game.title;
}

bool CCurrentAccPane::SetSelectAttribute(const SelectAttribute& a) {
  if (a.id < 0) {
    PANE_LOG << L"CCurrentAccelerate: SetSelectAttribute  fail id" << L"---" << a.id;
    return false;
  }
  CCommonWnd* chooser = m_hosts.popups ? m_hosts.popups->Chooser() : nullptr;
  if (a.kind == 0) {
    m_ServerId = a.id;
    if (auto* l = FindLabel(L"svr_lb")) l->SetText(a.name);
    Bridge()->SetServerName(a.name);
    // The ids go by value: the pane may be destroyed on the UI thread while this runs. Without
    // the engine library no line group will ever come (GetGroupLine tried to load it).
    auto missing = ToWeakCallback([this] { OnEngineMissing(); });
    PostTask(THREAD_PROTO, [game = m_GameId, server = m_ServerId, missing] {
      CEngineLogicHelper* bridge = Bridge();
      bridge->GetGroupLine(game, server);
      if (!bridge->IsLoaded()) PostTask(THREAD_UI, missing);
    });
    if (m_hosts.popups) m_hosts.popups->ClearNodeLists(true);
    if (chooser) {
      chooser->m_GameId = m_GameId;
      chooser->SetHeaderText(L"game_name_com", a.gameTitle.empty() ? m_GameTitle : a.gameTitle);
      chooser->SetHeaderText(L"svr_lb_com", a.name);
    }
  } else if (a.kind == 1) {
    m_AreaId = a.id;
    if (auto* l = FindLabel(L"area_lb")) l->SetText(a.name);
    if (m_hosts.popups) m_hosts.popups->ClearNodeLists(false);
  } else if (a.kind == 2) {
    m_NodeId = a.id;
    Bridge()->SetNodeName(a.name);
    std::vector<std::wstring> pieces;
    SplitWStringNoCase(a.name, pieces, L"（");
    std::wstring short_name = pieces.empty() ? L"中部专线" : pieces.front();
    if (auto* l = FindLabel(L"node_lbtn")) {
      l->SetText(short_name);
      l->SetEnabled(true);
    }
    m_LineName = a.name;
    for (auto& b : m_PhaseControls)
      if (b.v0 == 1) b.control->SetEnabled(m_NodeId != 0 && m_GameId != 0);
    int linetype = a.linetype;
    std::wstring mode_text = linetype != 0 ? L"模式四" : L"模式一";
    if (auto* l = FindLabel(L"model_lbtn")) {
      l->SetText(mode_text);
      l->SetEnabled(true);
    }
    if (chooser) {
      chooser->SetHeaderText(L"node_lb_com", short_name);
      chooser->SetHeaderText(L"model_lb_com", mode_text);
    }
    Bridge()->m_nLineValueB.store(linetype);
  }
  return true;
}

void CCurrentAccPane::ApplyAccModel(int mode, const std::wstring& name, bool changed) {
  if (changed) {
    // The line group is asked again for the pane's own game and server: asking with (0, 0)
    // would make the bridge forget the current game.
    CDataCenter* dc = CDataCenter::GetInstance();
    const int32_t game = m_GameId, server = m_ServerId;
    PostTask(THREAD_PROTO, ToWeakCallback([dc, game, server] { dc->m_engineLogicHelper.GetGroupLine(game, server); }));
    GameInfo info;
    if (dc->m_userSession.FindGame(m_GameId, info)) ShowGame(info);
    SetGameSvrMode(0, m_ServerId, 0, mode);
  }
  SelectAttribute attr;
  attr.kind = 3;
  attr.id = mode;
  attr.name = name;
  SetSelectAttribute(attr);
}

void CCurrentAccPane::ApplyGameSvrMode(int serverId) {
  SettingInfo info;
  CDataCenter* dc = CDataCenter::GetInstance();
  dc->m_clientConfig.GetSettingInfo(info);
  int m = CLogicHelper::GetGameSvrMode(m_GameId, serverId) ? 1 : 0;
  if (info.accmodel != m) {
    info.accmodel = m;
    dc->m_clientConfig.SetSettingInfo(info);
    PostTask(THREAD_ENGIN, [] { Bridge()->SetMode(); });
  }
}

void CCurrentAccPane::SetGameSvrMode(int, int serverId, int, int flag) {
  if (flag == 1) CLogicHelper::SetGameSvrMode(m_GameId, serverId);
  else if (flag == 0) CLogicHelper::RemoveGameSvrMode(m_GameId, serverId);
}

void CCurrentAccPane::SetSelectButtonsMouseEnabled(bool enabled) {
  for (const wchar_t* n : {L"svr_btnb", L"svr_lb", L"node_lbtn", L"model_lbtn"})
    if (auto* c = Find(n)) c->SetMouseEnabled(enabled);
}

void CCurrentAccPane::OnAccModeChanged(int mode) {
  std::wstring text;
  switch ((unsigned)mode) {
    case 0: text = L"模式一"; break;
    case 1: text = L"模式二"; break;
    case 2: text = L"模式三"; break;
    case 4: text = L"模式四"; break;
    default: break;
  }
  if (auto* box = dynamic_cast<ui::Box*>(Find(L"model_btnb")))
    if (auto* l = dynamic_cast<ui::Label*>(box->FindSubControl(L"model_lb"))) l->SetText(text);
  SettingInfo info;
  CDataCenter* dc = CDataCenter::GetInstance();
  dc->m_clientConfig.GetSettingInfo(info);
  info.accmodel = mode;
  dc->m_clientConfig.SetSettingInfo(info);
}

// The card shows the game's large picture. The game list document gives none (its "large_image"
// is not read): the game's background picture, its cover, stands in.
void CCurrentAccPane::SetGameLogo(const GameInfo& game) {
  ui::Control* card = Find(L"current_game_btn");
  if (!card) return;
  for (const std::wstring* path : {&game.large_image_path, &game.background_image_path})
    if (!path->empty() && IsLoadableImageFile(*path)) return card->SetBkImage(*path);
  card->SetBkImage(L"mainframe_icon/deafult_game.png");
}

bool CCurrentAccPane::OnSelectNodeClick(ui::EventArgs* args) {
  PANE_LOG << L" CCurrentAccPane OnSelectNodeClick ";
  std::wstring n = args && args->pSender ? args->pSender->GetName() : L"";
  std::wstring tab;
  if (n == L"svr_btnb" || n == L"svr_lb") tab = L"select_svr_btn";
  else if (n == L"area_btnb" || n == L"area_lb") tab = L"select_area_btn";
  else if (n == L"node_btnb" || n == L"node_lbtn" || n == L"model_btnb" || n == L"model_lbtn") tab = L"select_node_btn";
  else return false;
  if (m_hosts.popups) m_hosts.popups->ShowCommonWnd(tab);
  return true;
}

// ------------------------------------------------------------------ adverts

void CCurrentAccPane::ShowAdvertise() {
  PANE_LOG << L"CCurrentAccPane::ShowAdvertise ---> ";
  std::vector<AdvertInfo> list;
  {
    CDataCenter* dc = CDataCenter::GetInstance();
    std::lock_guard<std::recursive_mutex> lock(dc->m_userSession.m_lock);
    list = dc->m_userSession.m_adverts[0].adverts;
  }
  if (list.size() < 2) return;
  // The pane keeps the first two adverts it found; later lists add none once it holds two.
  for (const AdvertInfo& a : list) {
    if (m_Adverts.size() >= 2) break;
    if (a.slotName == "client_acc_ad1" || a.slotName == "client_acc_ad2") m_Adverts.push_back(a);
  }
  if (m_Adverts.size() < 2) {
    PANE_LOG << L"CCurrentAccPane::ShowAdvertise size < 2 ";
    return;
  }
  ui::Control* slots[2] = {Find(L"adv1"), Find(L"adv2")};
  if (!slots[0] || !slots[1]) {
    PANE_LOG << L"CCurrentAccPane: ShowAdvertise  maybe  acc_fix.xml  ";
    return;
  }
  for (int i = 0; i < 2; ++i) {
    const std::wstring& path = m_Adverts[i].picturePath;
    if (!path.empty() && IsLoadableImageFile(path)) slots[i]->SetBkImage(path);
    else PANE_LOG << L"CCurrentAccPane::ShowAdvertise invalid " << path;
  }
}

bool CCurrentAccPane::OnAdvClick(int n) {
  if (m_Adverts.size() < 2 || n < 0 || n > 1) return true;
  std::wstring link = GbkToWide(m_Adverts[n].link);
  int32_t id = m_Adverts[n].id;
  if (link.empty()) return true;
  // Only web addresses reach the shell (PostOpenWebLink refuses the rest).
  PostOpenWebLink(this, link, SW_SHOWNORMAL);
  PostTask(THREAD_ENGIN, [id] { Bridge()->BannerBury(id); });
  return true;
}

void CCurrentAccPane::ShowDailyAdvertWnd() {
  CDataCenter* dc = CDataCenter::GetInstance();
  SettingInfo info;
  dc->m_clientConfig.GetSettingInfo(info);
  time_t now = (time_t)_time64(nullptr);
  struct tm utc;
  gmtime_r(&now, &utc);
  char day[32];
  strftime(day, sizeof(day), "%Y-%m-%d", &utc);
  std::wstring today = GbkToWide(day);
  if (info.active_show_time.empty()) {
    info.active_show_time = today;
    dc->m_clientConfig.SetSettingInfo(info);
  }
  if (info.active_is_show == 0) {
    info.active_is_show = 1;
    info.active_show_time = today;
    dc->m_clientConfig.SetSettingInfo(info);
    if (m_hosts.popups) m_hosts.popups->ShowAdvertWnd();
  } else if (info.active_show_time != today) {
    if (m_hosts.popups) m_hosts.popups->ShowAdvertWnd();
    info.active_is_show = 1;
    info.active_show_time = today;
    dc->m_clientConfig.SetSettingInfo(info);
  }
}

// ------------------------------------------------------------------ launch buttons

// Opens a start path or a launch text for the game with the main window as parent. Texts of the
// game library are handed over only as launcher addresses; paths the user stored or the path
// search found are files.
void CCurrentAccPane::OpenForGame(const std::wstring& target, bool launcher_text) {
  if (target.empty()) return;
  if (launcher_text && !IsLauncherAddress(target)) {
    PANE_LOG << L"CCurrentAccPane launch text refused (not a launcher address) " << target;
    return;
  }
  HWND parent = m_hosts.prompt ? m_hosts.prompt->OwnerWindow() : nullptr;
  ShellExecuteW(parent, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

bool CCurrentAccPane::OnStartGameClick(ui::EventArgs*) {
  CDataCenter* dc = CDataCenter::GetInstance();
  std::wstring path;
  bool path_is_launch = false;
  dc->m_clientConfig.GetGameStartPath(m_GameId, path);
  std::wstring launch = LaunchAddressOf(m_GameId);
  if (path.empty() && !launch.empty()) {
    path = launch;
    path_is_launch = true;
  }
  if (path.empty()) CDBHelper::GetGameStartPath(m_GameId, path);
  if (path.empty()) {
    if (m_GameId == 1904) {
      if (m_hosts.popups) m_hosts.popups->ShowPlatformListWnd({L"LOL:", L"wegame:"}, m_GameId);
      return true;
    }
    if (m_hosts.prompt && m_hosts.popups &&
        m_hosts.prompt->ShowModalPrompt(L"系统未检测到该游戏路径，\n请手动添加游戏路径或者手动开启游戏即可!", L"确定") == 1) {
      PANE_LOG << L" CCurrentAccPane GamePathBtn ";
      CSetStartGamePathWnd* wnd = m_hosts.popups->ShowSetStartGamePathWnd();
      m_hosts.popups->SetCurrentGame(m_GameId);
      if (wnd) wnd->ShowGamePath(m_GameId);
    }
    return true;
  }
  if (launch.empty()) {
    OpenForGame(path, path_is_launch);
    return true;
  }
  std::vector<std::wstring> entries;
  if (m_GameId == 1904) entries = {L"LOL:", L"wegame:"};
  else SplitWStringNoCase(launch, entries, L"||");
  if (entries.size() > 1) {
    if (m_hosts.popups) m_hosts.popups->ShowPlatformListWnd(entries, m_GameId);
    return true;
  }
  OpenForGame(launch, true);
  // The library's text opened above; the same text as the path is not opened twice.
  if (!path_is_launch) OpenForGame(path, false);
  return true;
}

bool CCurrentAccPane::OnGamePathClick(ui::EventArgs*) {
  PANE_LOG << L" CCurrentAccPane GamePathBtn ";
  if (!m_hosts.popups) return true;
  if (CSetStartGamePathWnd* wnd = m_hosts.popups->ShowSetStartGamePathWnd()) wnd->ShowGamePath(m_GameId);
  m_hosts.popups->SetCurrentGame(m_GameId);
  return true;
}

bool CCurrentAccPane::OnMonitorClick(ui::EventArgs*) {
  CMonitorWnd* mon = m_hosts.popups ? m_hosts.popups->Monitor() : nullptr;
  if (!mon) return true;
  mon->ShowMonitor();
  Bridge()->m_bGameInfo = true;
  return true;
}

// ------------------------------------------------------------------ card animations

const CCurrentAccPane::Cartoon& CCurrentAccPane::CartoonOf(int kind) {
  static const Cartoon cartoons[3] = {
      {0, L"add_cartoon", L"game_acc_icon/add_game.png", 2470, 556, 190, 278, 25, false},
      {1, L"replace_cartoon", L"game_acc_icon/replace_game.png", 2470, 556, 190, 278, 25, false},
      {2, L"accing_cartoon", L"game_acc_icon/acc_success.png", 2470, 1390, 190, 278, 60, false},
  };
  return cartoons[kind < 0 || kind > 2 ? 0 : kind];
}

void CCurrentAccPane::ShowCartoon(int kind) {
  StopCardCartoon();
  if (auto* c = Find(L"add_cartoon")) {
    if (kind == 0) PlayCartoon(CartoonOf(0));
    c->SetVisible(kind == 0);
  }
  if (auto* c = Find(L"replace_cartoon")) {
    if (kind == 1) PlayCartoon(CartoonOf(1));
    c->SetVisible(kind == 1);
  }
  if (auto* c = Find(L"accing_cartoon")) {
    if (kind == 2) PlayCartoon(CartoonOf(2));
    if (m_AccState != 2) c->SetVisible(kind == 2);
  }
}

void CCurrentAccPane::OnGameCardMouseEnter() { ShowCartoon(m_GameId == 0 ? 0 : 1); }

void CCurrentAccPane::OnGameCardMouseLeave() {
  StopCardCartoon();
  ShowCartoon(3);
}

void CCurrentAccPane::StopCardCartoon() {
  m_cardFlag.Cancel();
  m_CartoonPos[0] = m_CartoonPos[1] = CartoonPos();
}

void CCurrentAccPane::PlayCartoon(const Cartoon& cartoon) {
  if (auto* c = Find(cartoon.label)) c->SetVisible(true);
  nbase::WeakCallbackFlag& flag = CartoonFlag(cartoon.kind);
  flag.Cancel();
  ui::TimerManager::GetInstance()->AddCancelableTimer(flag.GetWeakFlag(), ToWeakCallback([this, cartoon] { OnCartoonTick(cartoon); }),
                                                      (UINT)cartoon_period_ms, cartoon_repeat);
}

void CCurrentAccPane::OnCartoonTick(const Cartoon& a) {
  CartoonPos& p = m_CartoonPos[a.kind];
  if (p.counter > a.frames) {
    CartoonFlag(a.kind).Cancel();
    p.x = p.y = p.prev_x = 0;
    p.counter = 0;
    // A new timer of its own: the one running this tick was just cancelled.
    if (!a.loop_off) PlayCartoon(Cartoon(a));
    return;
  }
  p.x += a.frame_width;
  if (p.y == 0) p.y = a.frame_height;
  if (p.x > a.sheet_width) {
    p.x = a.frame_width;
    if (p.y < a.sheet_height) p.y += a.frame_height;
  }
  if (auto* c = Find(a.label)) {
    c->SetBkImage(L"file='" + a.sheet + L"' source ='" + std::to_wstring(p.x - a.frame_width) + L"," +
                  std::to_wstring(p.y - a.frame_height) + L"," + std::to_wstring(p.x) + L"," + std::to_wstring(p.y) + L"'");
    c->Invalidate();
  }
  p.prev_x = p.x;
  p.counter += 1;
}
