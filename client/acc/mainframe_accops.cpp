// The main window's services for the acceleration page: creation of its panes and choosers,
// and the small prompts and openers that the panes call.
#include <windows.h>

#include "acc/ccommonwnd.h"
#include "acc/ccurrentaccpane.h"
#include "acc/cgameaccpane.h"
#include "acc/cgamelistpane.h"
#include "acc/csearchpane.h"
#include "base/logger.h"
#include "base/toast.h"
#include "datacenter/cdatacenter.h"
#include "ui/builder.h"
#include "ui/cmainframehost.h"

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

bool CMainFrameHost::CheckVersion() {
  // 0: the client is below the service's minimum version.
  return CDataCenter::GetInstance()->m_nVersionResult != 0;
}

bool CMainFrameHost::ConfirmStopAcc() {
  if (!m_pCurrentAccPane || m_pCurrentAccPane->m_AccState == 0) return true;
  if (ShowModalPrompt(L"切换会导致当前游戏停止加速\n确认是否继续操作?", L"确定") != 1) return false;
  m_pCurrentAccPane->StopAcc();
  return true;
}

int CMainFrameHost::ShowModalPrompt(const std::wstring& text, const std::wstring& ok_text) {
  (void)ok_text;
  KLOG_INFO(L"log\\umain.log") << L"ShowModalPrompt " << text;
  return MessageBoxW(GetHWND(), text.c_str(), L"Kestrun加速器", MB_OKCANCEL) == IDOK ? 1 : 2;
}

void CMainFrameHost::ShowRechargeTipsWnd() {
  KLOG_INFO(L"log\\umain.log") << L"ShowRechargeTipsWnd";
  nim_comp::Toast::ShowMessage(L"您的加速时长已用完，请充值后继续使用", 2000, GetHWND());
}

void CMainFrameHost::ShowNoRealNameAuthorWnd() { KLOG_INFO(L"log\\umain.log") << L"ShowNoRealNameAuthorWnd"; }

void CMainFrameHost::ShowOtherProcessWnd(const std::vector<std::wstring>& names) {
  std::wstring list;
  for (const auto& n : names) list += (list.empty() ? L"" : L",") + n;
  KLOG_INFO(L"log\\umain.log") << L"other process window " << list;
  nim_comp::Toast::ShowMessage(L"系统检测到您正在使用其他加速器，请关闭后重试。", 2000, GetHWND());
}

void CMainFrameHost::RetBeforeGamePane() {
  if (m_pGameAccPane) m_pGameAccPane->SelectTab(2);
  KLOG_INFO(L"log\\umain.log") << L"CCurrentAccelerate: RetBeforeGamePane";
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
}

void CMainFrameHost::FilterGameList(const TabModeItem& tab) {
  if (!m_pGameListPane) return;
  m_pGameListPane->m_ActiveTab = tab;
  m_pGameListPane->ShowPage(tab.v0, true);
}
