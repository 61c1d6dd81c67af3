// The acceleration pane's start and stop: the start button's checks, the progress, success and failure, the engine's result codes.
#include "acc/ccurrentaccpane.h"

#include <windows.h>
#include <win32/shellexec.h>

#include <algorithm>
#include <map>

#include "acc/ccommonwnd.h"
#include "acc/ccurrentaccpane_internal.h"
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
  if (LineLacksEngineId()) {
    // The engine knows the line only by its own id, which went with the node-id map (a sign-in
    // empties it): the line group is asked again and the start goes out once its line is
    // applied; when it never is, the start times out like one the engine never answers.
    PANE_LOG << L"CCurrentAccelerate: StartAcc waits for the line group of line " << m_NodeId;
    m_StartAwaitsLine = true;
    RequestLineGroup();
  } else {
    PostStartTask();
  }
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

void CCurrentAccPane::PostStartTask() {
  CEngineLogicHelper* bridge = Bridge();
  const int game = m_GameId, node = m_NodeId, serial = ++m_StartSerial;
  // The node-id map may be emptied between the check on this thread and the start on the Engin
  // thread: the bridge then sends nothing, and says so.
  const bool group_line = m_LineId != 0;
  auto lacks_line = ToWeakCallback([this, serial] { OnStartLacksEngineLine(serial); });
  PostTask(THREAD_ENGIN, [bridge, game, node, group_line, lacks_line] {
    if (StartAccTask(bridge, game, node, group_line) == CEngineLogicHelper::StartResult::kNoEngineLine)
      PostTask(THREAD_UI, lacks_line);
  });
}

void CCurrentAccPane::OnStartLacksEngineLine(int serial) {
  // A stop or a newer start since then owns the pane.
  if (serial != m_StartSerial || m_AccState != 1 || m_StopRequested || m_StartAwaitsLine) return;
  PANE_LOG << L"CCurrentAccelerate: StartAcc waits for the line group of line " << m_NodeId;
  m_StartAwaitsLine = true;
  // The sign-in that emptied the map asked for the line group too; when it has filled the map
  // again already, the start goes out now, else with the line the group applies.
  if (!LineLacksEngineId()) {
    StartWithAppliedLine();
    return;
  }
  RequestLineGroup();
}

void CCurrentAccPane::StartWithAppliedLine() {
  if (!m_StartAwaitsLine || m_AccState != 1 || m_StopRequested) return;
  // An empty line (the group offers none) or one still unknown to the map: keep waiting; the
  // time-out ends the start.
  if (m_NodeId == 0 || LineLacksEngineId()) return;
  m_StartAwaitsLine = false;
  PANE_LOG << L"CCurrentAccelerate: StartAcc on line " << m_NodeId;
  PostStartTask();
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
  // A start still waiting for its line never reached the engine: there is nothing to stop there.
  const bool start_sent = !m_StartAwaitsLine;
  m_StartAwaitsLine = false;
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
  if (!start_sent) return;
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
