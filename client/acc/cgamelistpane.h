// The game list pane (first cut: its UI-manager operations log).
#pragma once
#include <string>
#include <vector>

struct GameInfo;

class CGameListPane {
 public:
  void RefreshGameList(const std::string& text, const std::vector<GameInfo>& games);
  void ShowNoGame(bool show) { m_NoGameShown = show; }
  int refresh_count = 0;
  int m_ListKind = 0;  // 1: the user's own games
  bool m_NoGameShown = false;
};
