// The game list pane (first cut: its UI-manager operations log).
#pragma once
#include <string>
#include <vector>

struct GameInfo;

class CGameListPane {
 public:
  void RefreshGameList(const std::string& text, const std::vector<GameInfo>& games);
  int refresh_count = 0;
};
