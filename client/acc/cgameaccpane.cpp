#include "acc/cgameaccpane.h"

#include "base/logger.h"
#include "ui/cmainframehost.h"

CGameAccPane::CGameAccPane(const std::wstring& skin_file, ui::Window* owner, bool flag)
    : UIPaneBase(owner), m_host(dynamic_cast<CMainFrameHost*>(owner)) {
  (void)flag;
  if (owner && !skin_file.empty()) m_pRoot = CreateBoxFromXml(skin_file, nullptr);
}

CGameAccPane::CGameAccPane(CMainFrameHost* host) : UIPaneBase(host), m_host(host) {}

CGameAccPane::~CGameAccPane() {
  if (m_pRoot && !m_attached) delete m_pRoot;
}

void CGameAccPane::AttachContent(ui::Box* container) {
  if (!container || !m_pRoot || m_attached) return;
  container->Add(m_pRoot);
  m_attached = true;
}

void CGameAccPane::SelectTab(int tab) {
  m_CurrentTab = tab;
  // Tab 0 shows the current-game pane, every other tab the game list.
  ui::Window* w = m_pOwner;
  if (!w) return;
  if (ui::Control* pane = w->FindControl(L"current_acc_pane")) pane->SetVisible(tab == 0);
  if (ui::Control* list = w->FindControl(L"game_list_pane")) list->SetVisible(tab != 0);
}

bool CGameAccPane::OnTabDown(ui::EventArgs*) { return true; }

ui::Button* CGameAccPane::all_btn() const {
  if (m_pRoot)
    if (auto* b = dynamic_cast<ui::Button*>(m_pRoot->FindSubControl(L"all_btn"))) return b;
  return m_host ? dynamic_cast<ui::Button*>(m_host->FindControl(L"all_btn")) : nullptr;
}

void CGameAccPane::SetGameCount(int n) {
  if (ui::Button* b = all_btn()) b->SetText(L"全部(" + std::to_wstring(n) + L"款)");
}
