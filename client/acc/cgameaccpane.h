// CGameAccPane: the acceleration page ("acc_pane" from "qzf/game_acc/game_acc.xml"): its tab
// buttons filter the game list, its box "acc_and_list_vb" holds the current-game pane (tab 0)
// and the game list; "all_btn" shows the game count.
// UI thread only.
#pragma once
#include <string>
#include <vector>

#include "acc/accshared.h"
#include "base/uiwndbase.h"
#include "datacenter/shareddef.h"

class CMainFrameHost;

class CGameAccPane : public UIPaneBase {
 public:
  CGameAccPane(const std::wstring& skin_file, ui::Window* owner, bool flag);
  explicit CGameAccPane(CMainFrameHost* host);  // finds "all_btn" in the host window
  ~CGameAccPane() override;

  void AttachContent(ui::Box* container);
  void AddToShow(ui::Box* container) override { AttachContent(container); }
  ui::Box* GetRoot() const { return m_pRoot; }

  // Tab ids: 0 the current-game pane, 1 "my_acc_btn", 2 "all_btn" (the game list), 3 "often_play_btn",
  // 4.. the platform tabs in skin order.
  void SelectTab(int tab);
  bool OnTabDown(ui::EventArgs* args);
  ui::Button* all_btn() const;
  void SetGameCount(int n);
  const std::vector<TabModeItem>& Tabs() const { return m_Tabs; }
  int m_CurrentTab = 2;

 private:
  CMainFrameHost* m_host = nullptr;
  ui::Box* m_pRoot = nullptr;
  bool m_attached = false;
  std::vector<TabModeItem> m_Tabs;
  std::vector<ui::Button*> m_TabButtons;
};
