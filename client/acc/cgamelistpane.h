// CGameListPane: the game list ("game_list_tlb" from "qzf/game_acc/game_list.xml"): tiles of
// the library's games, filtered by the active tab, revealed in pages of 50 as the user scrolls.
// UI thread only; delayed steps find their tile again by game id.
#pragma once
#include <list>
#include <string>
#include <vector>

#include "acc/accshared.h"
#include "base/uiwndbase.h"
#include "datacenter/shareddef.h"

class CMainFrameHost;

class CGameListPane : public UIPaneBase {
 public:
  CGameListPane(const std::wstring& skin_file = L"", ui::Window* owner = nullptr, bool flag = false);
  ~CGameListPane() override;

  void AttachContent(ui::Box* container);
  void AddToShow(ui::Box* container) override { AttachContent(container); }
  ui::Box* GetRoot() const { return m_pRoot; }

  // Filter fields that the main window sets.
  int m_ListKind = 0;        // 1: the user's own (recent) games
  std::wstring m_Platform;   // the platform label of the active tab
  std::wstring m_Text1, m_Text2;
  int m_Page = 0;
  TabModeItem m_ActiveTab;

  std::vector<GameInfo> m_Games1, m_Games2;

  void ShowPage(int page, bool reload);
  void HideAllItems();
  void RefreshGameList(const std::string& text, const std::vector<GameInfo>& games);
  int CollectOftenGames(std::list<GameInfo>& out);
  bool OnGameItemClick(ui::EventArgs* args);
  void ShowOftenGame();
  void ShowNoGame(bool show);
  void OnGameInfoUpdated(int gameId, const GameInfo& game);

  int refresh_count = 0;
  int page_size = 50;
  int show_delay_ms = 100;

 private:
  ui::Box* m_pRoot = nullptr;
  bool m_attached = false;
};
