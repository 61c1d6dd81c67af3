#include "acc/cgameaccpane.h"

#include "base/logger.h"

namespace {
struct TabRow {
  int kind;
  const wchar_t* button;
  const wchar_t* pane;
};
const TabRow kTabs[] = {{0, L"my_acc_btn", L"current_acc_pane"},  {1, L"often_play_btn", L"game_list_pane"},
                        {2, L"all_btn", L"game_list_pane"},        {3, L"plat_btn", L"game_list_pane"},
                        {4, L"steam_btn", L"game_list_pane"},      {5, L"origin_btn", L"game_list_pane"},
                        {6, L"uplay_btn", L"game_list_pane"},      {7, L"epic_btn", L"game_list_pane"},
                        {8, L"free_btn", L"game_list_pane"}};
}  // namespace

CGameAccPane::CGameAccPane(const std::wstring& skin_file, ui::Window* owner, bool flag, IAccPageHost* host)
    : UIPaneBase(owner), m_host(host) {
  (void)flag;
  KLOG_INFO(L"log\\umain.log") << L"CCurrentAccelerate: CGameAccPane " << skin_file;
  if (owner && !skin_file.empty()) m_pRoot = CreateBoxFromXml(skin_file, nullptr);
  m_Remembered.v0 = 2;
  m_Remembered.tabName = L"all_btn";
  m_Remembered.listKey = L"game_list_pane";
}

CGameAccPane::~CGameAccPane() {
  if (m_pRoot && !m_attached) delete m_pRoot;
}

void CGameAccPane::AttachContent(ui::Box* container) {
  if (!container || !m_pRoot || m_attached) return;
  container->Add(m_pRoot);
  m_attached = true;
  BindBtn();
}

void CGameAccPane::BindBtn() {
  KLOG_INFO(L"log\\umain.log") << L"CCurrentAccelerate: BindBtn";
  for (const auto& row : kTabs) {
    auto* b = dynamic_cast<ui::Button*>(m_pRoot->FindSubControl(row.button));
    if (!b) continue;
    b->SetKeyboardEnabled(false);
    b->AttachButtonDown(ToWeakCallback([this](ui::EventArgs* a) { return OnTabButtonDown(a); }));
    b->AttachButtonUp(ResetSenderFlagHandler);
    TabModeItem item;
    item.v0 = row.kind;
    item.tabName = row.button;
    item.listKey = row.pane;
    item.tabId = 0;
    m_Tabs.push_back(item);
  }
  if (m_Tabs.size() >= 3) m_Remembered = m_Tabs[2];
}

ui::Control* CGameAccPane::FindInOwner(const std::wstring& name) const {
  if (m_pOwner)
    if (ui::Control* c = m_pOwner->FindControl(name)) return c;
  return m_pRoot ? m_pRoot->FindSubControl(name) : nullptr;
}

void CGameAccPane::ShowTabPane(const std::wstring& pane) {
  for (const wchar_t* n : {L"current_acc_pane", L"game_list_pane"})
    if (ui::Control* c = FindInOwner(n)) c->SetVisible(pane == n);
}

bool CGameAccPane::OnTabButtonDown(ui::EventArgs* args) {
  std::wstring name = args && args->pSender ? args->pSender->GetName() : L"";
  for (const auto& t : m_Tabs) {
    ui::Control* b = m_pRoot->FindSubControl(t.tabName);
    if (!b) continue;
    if (t.tabName == name) {
      b->SetState(ui::kControlStatePushed);
      b->Invalidate();
      if (name != L"my_acc_btn") m_Remembered = t;
      m_CurrentTab = t.v0;
      ShowTabPane(t.listKey);
      if (m_host) m_host->FilterGameList(m_Remembered);
    } else {
      b->SetState(ui::kControlStateNormal);
      b->Invalidate();
    }
  }
  return true;
}

void CGameAccPane::SelectTab(int kind) {
  m_CurrentTab = kind;
  const TabModeItem* chosen = nullptr;
  for (const auto& t : m_Tabs) {
    ui::Control* b = m_pRoot ? m_pRoot->FindSubControl(t.tabName) : nullptr;
    bool on = t.v0 == kind;
    if (b) {
      b->SetState(on ? ui::kControlStatePushed : ui::kControlStateNormal);
      b->Invalidate();
    }
    if (on) chosen = &t;
  }
  if (!chosen) {
    // Without bound tabs (the page is not attached), tab 0 still shows the current game.
    ShowTabPane(kind == 0 ? L"current_acc_pane" : L"game_list_pane");
    return;
  }
  ShowTabPane(chosen->listKey);
  if (m_host) m_host->FilterGameList(*chosen);
}

ui::Button* CGameAccPane::all_btn() const {
  if (m_pRoot)
    if (auto* b = dynamic_cast<ui::Button*>(m_pRoot->FindSubControl(L"all_btn"))) return b;
  return m_pOwner ? dynamic_cast<ui::Button*>(m_pOwner->FindControl(L"all_btn")) : nullptr;
}

void CGameAccPane::SetGameCount(int n) {
  if (ui::Button* b = all_btn()) b->SetText(L"全部(" + std::to_wstring(n) + L"款)");
}
