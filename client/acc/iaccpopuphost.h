// IAccPopupHost: the popups of the acceleration page that the main window opens and keeps: the
// server, area and line chooser with its server and line lists, the launch-platform and
// start-path windows, the other-accelerator notice, the daily advert, the monitor and the game
// report.
//
// Implemented by the main window; whoever creates a pane or popup passes it in, and the host
// outlives what it hosts. UI thread only. The kept windows may be null.
#pragma once
#include <string>
#include <vector>

namespace ui {
class Box;
}
class CCommonWnd;
class CSvrWnd;
class CNodeWnd;
class CPlatformListWnd;
class CSetStartGamePathWnd;
class CMonitorWnd;

class IAccPopupHost {
 public:
  // The chooser on the tab of that button ("select_svr_btn", "select_area_btn",
  // "select_node_btn"), made hidden on first use.
  virtual void ShowCommonWnd(const std::wstring& tab) = 0;
  virtual CCommonWnd* Chooser() const = 0;
  // The chooser's server and line lists, made once each into `box`.
  virtual void CreateSvrNodePanes(ui::Box* box) = 0;
  virtual CSvrWnd* ServerList() const = 0;
  virtual CNodeWnd* NodeList() const = 0;
  virtual void ClearNodeLists(bool all) = 0;
  virtual void SetCurrentGame(int game_id) = 0;
  // The launch-platform window for these launch texts, and the start-path window (the caller
  // fills it with ShowGamePath); null when it could not be made.
  virtual CPlatformListWnd* ShowPlatformListWnd(const std::vector<std::wstring>& launches, int game_id) = 0;
  virtual CSetStartGamePathWnd* ShowSetStartGamePathWnd() = 0;
  // The notice that other accelerators (these process names) run.
  virtual void ShowOtherProcessWnd(const std::vector<std::wstring>& names) = 0;
  virtual void ShowAdvertWnd() = 0;
  // The monitor window, made hidden on first use.
  virtual CMonitorWnd* Monitor() = 0;
  virtual void ShowGameReportWnd() = 0;

 protected:
  ~IAccPopupHost() = default;
};
