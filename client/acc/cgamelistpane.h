// CGameListPane: the game list ("game_list_tlb" from "qzf/game_acc/game_list.xml"): one tile
// per game of the library, filtered by the active tab and revealed in pages of 50 as the user
// scrolls further down than ever before since the list was built; "nogame" when a view is
// empty. UI thread only; delayed steps find their tile again by game id or hold its weak flag.
#pragma once
#include <list>
#include <string>
#include <vector>

#include "acc/accshared.h"
#include "acc/iaccpagehost.h"
#include "base/uiwndbase.h"
#include "datacenter/shareddef.h"

// One tile of the list: the tile, a copy of its game and its logo label.
struct GameIdAndInfo {
  ui::ListContainerElement* tile = nullptr;
  GameInfo game;
  ui::Label* logo = nullptr;
};

class CGameListPane : public UIPaneBase {
 public:
  // `host`: the window that holds the page (it outlives the pane).
  CGameListPane(const std::wstring& skin_file = L"", ui::Window* owner = nullptr, bool flag = false,
                IAccPageHost* host = nullptr);
  ~CGameListPane() override;

  void AttachContent(ui::Box* container);
  void AddToShow(ui::Box* container) override { AttachContent(container); }
  ui::Box* GetRoot() const { return m_pRoot; }

  void ShowPage(int kind, bool reload);
  void HideAllItems();
  // Builds one tile per game and appends it; the main window empties the vectors and the
  // list first (ClearAll) and calls this once per game list of the library.
  void RefreshGameList(const std::string& text, const std::vector<GameInfo>& games);
  void ClearAll();
  int CollectOftenGames(std::vector<GameIdAndInfo*>& out);
  int CollectOftenGames(std::list<GameInfo>& out);
  bool OnGameItemClick(ui::EventArgs* args);
  void OnGame(int gameId);
  void ShowOftenGame();
  void ShowNoGame(bool show);
  void OnGameInfoUpdated(int gameId, const GameInfo& game);
  bool OnListScroll(ui::EventArgs* args);
  bool OnDeleteOftenGame(ui::EventArgs* args);
  static bool Matches(int kind, const GameInfo& game);

  TabModeItem m_ActiveTab;
  int m_ListKind = 0;  // the page shown last (1: the user's own games)
  std::vector<GameIdAndInfo> m_Games1, m_Games2;
  unsigned m_Revealed = 0;
  int m_MaxDistance = 0;
  int m_BaselineY = 0;
  int refresh_count = 0;
  int page_size = 50;
  int page_more_threshold = 30;
  int scroll_trigger_px = 33;
  int open_delay_ms = 100;
  int hover_delay_ms = 100;

 private:
  ui::ListBox* List() const;
  void FillGameItem(GameIdAndInfo& entry);
  std::vector<GameIdAndInfo*> FilterGames(int kind);
  void ShowFirstPage(int kind);
  void LoadGameList(int kind);
  void LoadMoreOftenGames();
  void Reveal(GameIdAndInfo* entry, bool often);
  ui::Box* m_pRoot = nullptr;
  bool m_attached = false;
  IAccPageHost* m_host = nullptr;
};
