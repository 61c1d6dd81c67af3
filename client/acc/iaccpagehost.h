// IAccPageHost: what the panes and popups of the acceleration page ask of the window that holds
// the page: the acceleration state of the current-game pane, the stop confirmation, the page's
// tabs, the game list (filter, refresh, open a game) and the current-game pane's choices.
//
// Implemented by the main window; whoever creates a pane or popup passes it in, and the host
// outlives what it hosts. UI thread only.
#pragma once
#include <string>

#include "datacenter/shareddef.h"

class IAccPageHost {
 public:
  // True while the current-game pane starts or holds an acceleration.
  virtual bool IsAccelerating() const = 0;
  // The game, and its server, shown in the current-game pane (0: none).
  virtual int CurrentGameId() const = 0;
  virtual int CurrentServerId() const = 0;
  // True at once while idle; otherwise asks the user and stops the acceleration on OK.
  virtual bool ConfirmStopAcc() = 0;
  virtual void StopAcc() = 0;
  // The page's tab of that kind (0 the current game, 2 the whole library, ...).
  virtual void SelectAccTab(int kind) = 0;
  // Back to the game list tab.
  virtual void RetBeforeGamePane() = 0;
  // Opens the game in the current-game pane as a pick in the game list does.
  virtual void OpenGame(int game_id) = 0;
  // Shows the game in the current-game pane and fills the server list with its servers.
  virtual void ShowGame(const GameInfo& game) = 0;
  // The game's picture on the current-game card, when that game is the one shown.
  virtual void SetGameLogo(const GameInfo& game) = 0;
  // The game list shows the tab's games, from its first page.
  virtual void FilterGameList(const TabModeItem& tab) = 0;
  virtual void RefreshGameList() = 0;
  // A chosen server, area or line for the current-game pane; the per-game server mode.
  virtual bool SetSelectAttribute(const SelectAttribute& choice) = 0;
  virtual void ApplyGameSvrMode(int server_id) = 0;
  // The user picked the shown game's server or line himself: a line record read later (after a
  // sign-in) does not replace that choice. Called by the choosers with the pick they apply.
  virtual void NoteUserChoice() = 0;
  // The acceleration mode chosen in the settings (see CCurrentAccPane::ApplyAccModel).
  virtual void ApplyAccModel(int mode, const std::wstring& name, bool changed) = 0;

 protected:
  ~IAccPageHost() = default;
};
