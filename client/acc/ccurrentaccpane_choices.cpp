// The acceleration pane's game and choices: the game shown, its server, area, line and mode, the chooser buttons.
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
  m_ChoiceByUser = false;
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
    RequestLineGroup();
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
    m_LineId = a.lineid;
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
    // A waiting start goes out after the line list has made its choice: one line group may
    // apply several lines in a row (a group's first line, then the recorded one).
    if (m_StartAwaitsLine) PostTask(THREAD_UI, ToWeakCallback([this] { StartWithAppliedLine(); }));
  }
  return true;
}

void CCurrentAccPane::RequestLineGroup() {
  // The ids go by value: the pane may be destroyed on the UI thread while this runs. Without
  // the engine library no line group will ever come (GetGroupLine tried to load it).
  auto missing = ToWeakCallback([this] { OnEngineMissing(); });
  PostTask(THREAD_PROTO, [game = m_GameId, server = m_ServerId, missing] {
    CEngineLogicHelper* bridge = Bridge();
    bridge->GetGroupLine(game, server);
    if (!bridge->IsLoaded()) PostTask(THREAD_UI, missing);
  });
}

bool CCurrentAccPane::LineLacksEngineId() const {
  if (m_LineId == 0 || m_NodeId == 0) return false;
  int32_t engine_id = 0;
  return !CDataCenter::GetInstance()->FindNodeId(m_NodeId, engine_id);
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
