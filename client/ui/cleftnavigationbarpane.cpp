#include "ui/cleftnavigationbarpane.h"

#include "ui/cmainframehost.h"

CLeftNavigationBarPane::CLeftNavigationBarPane(CMainFrameHost* host) : m_host(host) {}

ui::Control* CLeftNavigationBarPane::repurchase_btn() const { return m_host->FindControl(L"repurchase_btn"); }

void CLeftNavigationBarPane::ShowLoggedOut() {
  m_bLoggedInShown = false;
  if (m_host->m_pCurrentAccPane && m_host->m_pCurrentAccPane->m_AccState != 0) m_host->m_pCurrentAccPane->StopAcc();
}
