// The main window's services for the acceleration page: creation of its panes and choosers,
// and the small prompts and openers that the panes call.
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
#include "ui/builder.h"
#include "ui/cmainframehost.h"
#include "ui/cnoticewnd.h"

void CMainFrameHost::CreateAccPanes() {
  auto attach = [this](UIPaneBase* pane, ui::Box* root, const wchar_t* box_name) {
    auto* box = dynamic_cast<ui::Box*>(FindControl(box_name));
    if (box && root) pane->AddToShow(box);
  };
  m_pGameAccPane = std::make_unique<CGameAccPane>(L"qzf\\game_acc\\game_acc.xml", this, true);
  attach(m_pGameAccPane.get(), m_pGameAccPane->GetRoot(), L"function_operation_vb");
  m_pGameListPane = std::make_unique<CGameListPane>(L"qzf\\game_acc\\game_list.xml", this, true);
  attach(m_pGameListPane.get(), m_pGameListPane->GetRoot(), L"acc_and_list_vb");
  m_pSearchPane = std::make_unique<CSearchPane>(L"qzf\\search\\search.xml", this, true);
  attach(m_pSearchPane.get(), m_pSearchPane->GetRoot(), L"search_vb");
  // The layout flag is 1: the regular skin, not its "_fix" variant.
  m_pCurrentAccPane = std::make_unique<CCurrentAccPane>(L"qzf\\game_acc\\acc.xml", this, true);
  attach(m_pCurrentAccPane.get(), m_pCurrentAccPane->GetRoot(), L"acc_and_list_vb");
  m_pGameAccPane->SelectTab(2);
  ShowCommonWnd(L"svr_box");
}

void CMainFrameHost::CreateSvrNodePanes(ui::Box* box) {
  if (!box) return;
  if (!m_pSvrWnd) {
    m_pSvrWnd = new CSvrWnd(L"qzf\\svr_area_node\\svr.xml", m_pCommonWnd, false);
    m_pSvrWnd->AddChildXml(box);
  }
  if (!m_pNodeWnd) {
    m_pNodeWnd = new CNodeWnd(L"qzf\\svr_area_node\\node.xml", m_pCommonWnd, false);
    ui::Box* content = m_pNodeWnd->CreateBoxFromXml(L"qzf\\svr_area_node\\node.xml", nullptr);
    box->Add(content);
    m_pNodeWnd->SetContentBox(content);
    m_pNodeWnd->BindIspButtons();
  }
}

void CMainFrameHost::ShowOtherProcessWnd(const std::vector<std::wstring>& names) {
  std::wstring list;
  for (const auto& n : names) list += (list.empty() ? L"" : L",") + n;
  KLOG_INFO(L"log\\umain.log") << L"other process window " << list;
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
  m_pCommonWnd = new CCommonWnd(GetHWND(), L"uiCommon");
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
  auto* wnd = new CSetStartGamePathWnd(GetHWND());
  wnd->ShowWnd();
  if (!wnd->GetHWND()) {
    delete wnd;
    return nullptr;
  }
  return wnd;
}
