// The main window as the host of the acceleration page: creation of its panes and choosers, the
// openers of its popups, the glue between the game pane, the game list and the current-game
// pane, and the services that panes and popups reach through the host interfaces.
#include <windows.h>

#include <set>

#include "acc/ccommonwnd.h"
#include "acc/ccurrentaccpane.h"
#include "acc/cgameaccpane.h"
#include "acc/cgamelistpane.h"
#include "acc/csearchpane.h"
#include "acc/ctoolwnds.h"
#include "base/logger.h"
#include "base/toast.h"
#include "datacenter/cdatacenter.h"
#include "ui/caboutwnd.h"
#include "ui/cleftnavigationbarpane.h"
#include "ui/csetbownd.h"
#include "ui/cuimanager.h"
#include "ui/builder.h"
#include "ui/cmainframehost.h"
#include "ui/cmainframehost_internal.h"
#include "ui/cnoticewnd.h"
#include "web/download_page.h"

using mainframe::kUmain;

void CMainFrameHost::CreateAccPanes() {
  auto attach = [this](UIPaneBase* pane, ui::Box* root, const wchar_t* box_name) {
    auto* box = dynamic_cast<ui::Box*>(FindControl(box_name));
    if (box && root) pane->AddToShow(box);
  };
  m_pGameAccPane = std::make_unique<CGameAccPane>(L"qzf\\game_acc\\game_acc.xml", this, true, this);
  attach(m_pGameAccPane.get(), m_pGameAccPane->GetRoot(), L"function_operation_vb");
  m_pGameListPane = std::make_unique<CGameListPane>(L"qzf\\game_acc\\game_list.xml", this, true, this);
  attach(m_pGameListPane.get(), m_pGameListPane->GetRoot(), L"acc_and_list_vb");
  m_pSearchPane = std::make_unique<CSearchPane>(L"qzf\\search\\search.xml", this, true, Hosts());
  attach(m_pSearchPane.get(), m_pSearchPane->GetRoot(), L"search_vb");
  // The layout flag is 1: the regular skin, not its "_fix" variant.
  m_pCurrentAccPane = std::make_unique<CCurrentAccPane>(L"qzf\\game_acc\\acc.xml", this, true, Hosts());
  attach(m_pCurrentAccPane.get(), m_pCurrentAccPane->GetRoot(), L"acc_and_list_vb");
  m_pGameAccPane->SelectTab(2);
  ShowCommonWnd(L"svr_box");
}

void CMainFrameHost::CreateSvrNodePanes(ui::Box* box) {
  if (!box) return;
  if (!m_pSvrWnd) {
    m_pSvrWnd = new CSvrWnd(L"qzf\\svr_area_node\\svr.xml", m_pCommonWnd, false, Hosts());
    m_pSvrWnd->AddChildXml(box);
  }
  if (!m_pNodeWnd) {
    m_pNodeWnd = new CNodeWnd(L"qzf\\svr_area_node\\node.xml", m_pCommonWnd, false, Hosts());
    ui::Box* content = m_pNodeWnd->CreateBoxFromXml(L"qzf\\svr_area_node\\node.xml", nullptr);
    box->Add(content);
    m_pNodeWnd->SetContentBox(content);
    m_pNodeWnd->BindIspButtons();
  }
}

void CMainFrameHost::ShowOtherProcessWnd(const std::vector<std::wstring>& names) {
  std::wstring list;
  for (const auto& n : names) list += (list.empty() ? L"" : L",") + n;
  KLOG_INFO(kUmain) << L"other process window " << list;
  auto* wnd = new COtherProcessWnd(std::set<std::wstring>(names.begin(), names.end()));
  wnd->ShowOver(GetHWND());
}

void CMainFrameHost::ClearNodeLists(bool all) {
  if (m_pNodeWnd) m_pNodeWnd->ClearLists(all);
}

void CMainFrameHost::SetCurrentGame(int gameId) {
  if (m_pNodeWnd) m_pNodeWnd->m_GameId = gameId;
}

void CMainFrameHost::ShowCommonWnd(const std::wstring& tab) {
  if (m_pCommonWnd) {
    m_pCommonWnd->ShowWindow(true, true);
    ::EnableWindow(GetHWND(), FALSE);
    m_pCommonWnd->SelectTab(tab);
    return;
  }
  m_pCommonWnd = new CCommonWnd(GetHWND(), L"uiCommon", Hosts());
  m_pCommonWnd->ShowWnd();
  if (!m_pCommonWnd->GetHWND()) {
    // No native window (its skin did not build): nothing will ever delete it but us.
    delete m_pCommonWnd;
    m_pCommonWnd = nullptr;
  }
}

void CMainFrameHost::FilterGameList(const TabModeItem& tab) {
  if (!m_pGameListPane) return;
  m_pGameListPane->m_ActiveTab = tab;
  m_pGameListPane->ShowPage(tab.v0, true);
}

CPlatformListWnd* CMainFrameHost::ShowPlatformListWnd(const std::vector<std::wstring>& launches, int gameId) {
  auto* wnd = new CPlatformListWnd(GetHWND(), this, launches, gameId);
  wnd->ShowWnd();
  if (!wnd->GetHWND()) {
    // No native window (its skin did not build): nothing else would delete it.
    delete wnd;
    return nullptr;
  }
  return wnd;
}

CSetStartGamePathWnd* CMainFrameHost::ShowSetStartGamePathWnd() {
  auto* wnd = new CSetStartGamePathWnd(GetHWND(), this);
  wnd->ShowWnd();
  if (!wnd->GetHWND()) {
    delete wnd;
    return nullptr;
  }
  return wnd;
}

bool CMainFrameHost::ConfirmStopAcc() {
  if (!IsAccelerating()) return true;
  if (ShowModalPrompt(L"切换会导致当前游戏停止加速\n确认是否继续操作?", L"确定") != 1) return false;
  m_pCurrentAccPane->StopAcc();
  return true;
}

void CMainFrameHost::RetBeforeGamePane() {
  if (!m_pGameAccPane) return;
  KLOG_INFO(kUmain) << L"CCurrentAccelerate: RetBeforeGamePane";
  m_pGameAccPane->SelectTab(2);
}

void CMainFrameHost::RefreshGameList() {
  if (!m_pGameListPane) return;
  CDataCenter* dc = CDataCenter::GetInstance();
  m_pGameListPane->RefreshGameList(dc->m_userSession.m_gameListText1, dc->m_userSession.m_gameList1);
  m_pGameListPane->RefreshGameList(dc->m_userSession.m_gameListText2, dc->m_userSession.m_gameList2);
}

void CMainFrameHost::ShowOftenGames() {
  if (!m_pGameListPane) return;
  std::vector<GameIdAndInfo*> often;
  // Without recent games the list keeps the view of its tab: the often-played view would put
  // its "no game" placeholder over the library that the "全部" tab shows.
  if (m_pGameListPane->CollectOftenGames(often) == 0 || !often.front()->tile) return;
  // The first recent game opens as if its tile had been picked.
  ui::EventArgs pick;
  pick.Type = ui::kEventSelect;
  pick.pSender = often.front()->tile;
  m_pGameListPane->OnGameItemClick(&pick);
  m_pGameListPane->ShowOftenGame();
}

// ------------------------------------------------------------------ host interfaces

FrameHosts CMainFrameHost::Hosts() {
  FrameHosts hosts;
  hosts.prompt = this;
  hosts.nav = this;
  hosts.page = this;
  hosts.popups = this;
  hosts.menu = this;
  return hosts;
}

bool CMainFrameHost::IsAccelerating() const { return m_pCurrentAccPane && m_pCurrentAccPane->m_AccState != 0; }

int CMainFrameHost::CurrentGameId() const { return m_pCurrentAccPane ? m_pCurrentAccPane->m_GameId : 0; }

int CMainFrameHost::CurrentServerId() const { return m_pCurrentAccPane ? m_pCurrentAccPane->m_ServerId : 0; }

void CMainFrameHost::StopAcc() {
  if (m_pCurrentAccPane) m_pCurrentAccPane->StopAcc();
}

void CMainFrameHost::SelectAccTab(int kind) {
  if (m_pGameAccPane) m_pGameAccPane->SelectTab(kind);
}

void CMainFrameHost::OpenGame(int game_id) {
  if (m_pGameListPane) m_pGameListPane->OnGame(game_id);
}

void CMainFrameHost::ShowGame(const GameInfo& game) {
  if (m_pCurrentAccPane) m_pCurrentAccPane->ShowGame(game);
  if (m_pSvrWnd) m_pSvrWnd->CreateSvrList(game, 0);
}

void CMainFrameHost::SetGameLogo(const GameInfo& game) {
  if (m_pCurrentAccPane && m_pCurrentAccPane->m_GameId == game.id) m_pCurrentAccPane->SetGameLogo(game);
}

bool CMainFrameHost::SetSelectAttribute(const SelectAttribute& choice) {
  return m_pCurrentAccPane && m_pCurrentAccPane->SetSelectAttribute(choice);
}

void CMainFrameHost::ApplyGameSvrMode(int server_id) {
  if (m_pCurrentAccPane) m_pCurrentAccPane->ApplyGameSvrMode(server_id);
}

void CMainFrameHost::NoteUserChoice() {
  if (m_pCurrentAccPane) m_pCurrentAccPane->m_ChoiceByUser = true;
}

// The game shown may have opened before its record was read (the last game opens by itself once
// the game list is in, which may be before this step), and then it got its first server and the
// fastest line: a start on that default would record it over the user's record. It takes the
// recorded server now, and the recorded line when the server's line group comes. A choice the
// user made himself, or a game being started or accelerated, keeps what it has.
void CMainFrameHost::ApplyLineRecordToShownGame() {
  CCurrentAccPane* pane = m_pCurrentAccPane.get();
  if (!pane || !m_pSvrWnd || pane->m_GameId == 0 || pane->m_ChoiceByUser || IsAccelerating()) return;
  UserSession& session = CDataCenter::GetInstance()->m_userSession;
  LineRecord record;
  if (!session.FindLineRecord(pane->m_GameId, record)) return;
  if (record.serverId == pane->m_ServerId && record.nodeId == pane->m_LineId) return;
  GameInfo game;
  if (!session.FindGame(pane->m_GameId, game)) return;
  KLOG_INFO(kUmain) << L"CMainFrameHost::ApplyLineRecordToShownGame " << game.id << L"---" << record.serverId;
  m_pSvrWnd->CreateSvrList(game, 0);
}

void CMainFrameHost::ApplyAccModel(int mode, const std::wstring& name, bool changed) {
  if (m_pCurrentAccPane) m_pCurrentAccPane->ApplyAccModel(mode, name, changed);
}

void CMainFrameHost::SwitchToPage(const std::wstring& button_name) {
  if (m_pLeftNavPane) m_pLeftNavPane->SwitchToPage(button_name);
}

bool CMainFrameHost::ShowDownloadGame(int game_id) {
  if (!m_pDownloadPage) return false;
  SwitchToPage(L"game_download_btnb");
  m_pDownloadPage->DownloadFromOutside(game_id);
  return true;
}

void CMainFrameHost::SetUserName(const std::wstring& name) {
  if (m_pLeftNavPane) m_pLeftNavPane->SetUserName(name);
}

void CMainFrameHost::ShowUserInfo() {
  if (m_pLeftNavPane) m_pLeftNavPane->ShowUserInfo();
}

bool CMainFrameHost::IsMainWindowShown() const { return GetHWND() && IsWindowVisible(); }

std::function<void()> CMainFrameHost::BindToHost(std::function<void()> step) { return ToWeakCallback(std::move(step)); }

CMonitorWnd* CMainFrameHost::Monitor() { return CUIManager::GetInstance()->GetMonitorWnd(); }

void CMainFrameHost::ShowAboutWnd() {
  auto* about = new CAboutWnd(GetHWND());
  KeepUntilClosed(m_pAboutWnd, about);
  about->ShowAboutWnd();
}

void CMainFrameHost::ShowSettingsWnd() { CSet_BoWnd::Open(GetHWND(), Hosts()); }

void CMainFrameHost::RefreshDownloadPage() {
  if (m_pDownloadPage) m_pDownloadPage->ShowContent(m_pDownloadPage->CurrentContent());
}

void CMainFrameHost::ExitClient() { Close(0); }
