// CGameAccPane: the acceleration page ("acc_pane" from "qzf/game_acc/game_acc.xml"): its tab
// buttons choose what the game list shows; its box "acc_and_list_vb" holds the current-game
// pane ("current_acc_pane", tab 0) and the game list ("game_list_pane"); "all_btn" shows the
// game count. UI thread only.
#pragma once
#include <string>
#include <vector>

#include "acc/accshared.h"
#include "acc/iaccpagehost.h"
#include "base/uiwndbase.h"
#include "datacenter/shareddef.h"

class CGameAccPane : public UIPaneBase {
 public:
  // `host`: the window that holds the page (it outlives the pane), asked to filter the game list.
  CGameAccPane(const std::wstring& skin_file, ui::Window* owner, bool flag, IAccPageHost* host = nullptr);
  ~CGameAccPane() override;

  void AttachContent(ui::Box* container);
  void AddToShow(ui::Box* container) override { AttachContent(container); }
  ui::Box* GetRoot() const { return m_pRoot; }

  // Kinds: 0 "my_acc_btn" (the current game), 1 "often_play_btn", 2 "all_btn", 3 "plat_btn",
  // 4 "steam_btn", 5 "origin_btn", 6 "uplay_btn", 7 "epic_btn", 8 "free_btn".
  void SelectTab(int kind);
  void ShowTabPane(const std::wstring& pane);
  bool OnTabButtonDown(ui::EventArgs* args);
  ui::Button* all_btn() const;
  void SetGameCount(int n);
  const std::vector<TabModeItem>& Tabs() const { return m_Tabs; }
  TabModeItem m_Remembered;
  int m_CurrentTab = 2;

 private:
  void BindBtn();
  ui::Control* FindInOwner(const std::wstring& name) const;
  IAccPageHost* m_host = nullptr;
  ui::Box* m_pRoot = nullptr;
  bool m_attached = false;
  std::vector<TabModeItem> m_Tabs;
};
