#include "acc/cgameaccpane.h"

#include "ui/cmainframehost.h"

CGameAccPane::CGameAccPane(CMainFrameHost* host) : m_host(host) {}

ui::Button* CGameAccPane::all_btn() const { return dynamic_cast<ui::Button*>(m_host->FindControl(L"all_btn")); }

void CGameAccPane::SetGameCount(int n) {
  if (ui::Button* b = all_btn()) b->SetText(L"全部(" + std::to_wstring(n) + L"款)");
}
