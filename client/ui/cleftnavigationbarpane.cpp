#include "ui/cleftnavigationbarpane.h"

#include "ui/cmainframehost.h"

CLeftNavigationBarPane::CLeftNavigationBarPane(CMainFrameHost* host) : m_host(host) {}

ui::Control* CLeftNavigationBarPane::repurchase_btn() const { return m_host->FindControl(L"repurchase_btn"); }
