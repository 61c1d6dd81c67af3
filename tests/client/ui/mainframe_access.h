// The main window's panes and kept popups as the tests reach them: the fields are the window's
// own, and this class is its one friend among the tests. UI thread only, like the window.
#pragma once
#include "acc/ccurrentaccpane.h"
#include "acc/cgameaccpane.h"
#include "acc/cgamelistpane.h"
#include "acc/csearchpane.h"
#include "ui/cmainframehost.h"

class CMainFrameHostTestAccess {
 public:
  explicit CMainFrameHostTestAccess(CMainFrameHost* h)
      : m_pSvrWnd(h->m_pSvrWnd),
        m_pSearchPane(h->m_pSearchPane),
        m_pGameAccPane(h->m_pGameAccPane),
        m_pLeftNavPane(h->m_pLeftNavPane),
        m_pCurrentAccPane(h->m_pCurrentAccPane),
        m_pGameListPane(h->m_pGameListPane),
        m_pMainPage(h->m_pMainPage),
        m_pDownloadPage(h->m_pDownloadPage),
        m_pLoginWnd(h->m_pLoginWnd),
        m_pCenterWnd(h->m_pCenterWnd),
        m_pRealNameWnd(h->m_pRealNameWnd),
        m_pNoRealNameWnd(h->m_pNoRealNameWnd),
        m_pRechargeWnd(h->m_pRechargeWnd),
        m_pRecommendRechargeWnd(h->m_pRecommendRechargeWnd),
        m_pRepurchaseWnd(h->m_pRepurchaseWnd),
        m_pPromptWnd(h->m_pPromptWnd),
        m_pExitWnd(h->m_pExitWnd),
        m_pVersionLowWnd(h->m_pVersionLowWnd),
        m_pNodeWnd(h->m_pNodeWnd),
        m_pCommonWnd(h->m_pCommonWnd),
        m_pSuccessToastWnd(h->m_pSuccessToastWnd),
        m_pRechargeTipsWnd(h->m_pRechargeTipsWnd),
        m_pMenuPane(h->m_pMenuPane),
        m_pUserInfoMenu(h->m_pUserInfoMenu),
        m_pAboutWnd(h->m_pAboutWnd),
        m_pRepairToolWnd(h->m_pRepairToolWnd),
        m_pGameReportWnd(h->m_pGameReportWnd) {}

  CSvrWnd*& m_pSvrWnd;
  std::unique_ptr<CSearchPane>& m_pSearchPane;
  std::unique_ptr<CGameAccPane>& m_pGameAccPane;
  std::unique_ptr<CLeftNavigationBarPane>& m_pLeftNavPane;
  std::unique_ptr<CCurrentAccPane>& m_pCurrentAccPane;
  std::unique_ptr<CGameListPane>& m_pGameListPane;
  std::unique_ptr<CMainPage>& m_pMainPage;
  CDownloadPage*& m_pDownloadPage;
  CLoginWnd*& m_pLoginWnd;
  CCenterWnd*& m_pCenterWnd;
  CRealNameAuthorWnd*& m_pRealNameWnd;
  CNoRealNameAuthorWnd*& m_pNoRealNameWnd;
  CRechargeWnd*& m_pRechargeWnd;
  CRecommendRechargeWnd*& m_pRecommendRechargeWnd;
  CRepurchaseWnd*& m_pRepurchaseWnd;
  CPromptWnd*& m_pPromptWnd;
  CExitWnd*& m_pExitWnd;
  CVersionLowWnd*& m_pVersionLowWnd;
  CNodeWnd*& m_pNodeWnd;
  CCommonWnd*& m_pCommonWnd;
  CSuccessToastWnd*& m_pSuccessToastWnd;
  CRechargeTipsWnd*& m_pRechargeTipsWnd;
  CMenuPane*& m_pMenuPane;
  CUserInfoMenu*& m_pUserInfoMenu;
  CAboutWnd*& m_pAboutWnd;
  CRepairToolWnd*& m_pRepairToolWnd;
  CGameReportWnd*& m_pGameReportWnd;
};

inline CMainFrameHostTestAccess Panes(CMainFrameHost* main) { return CMainFrameHostTestAccess(main); }
