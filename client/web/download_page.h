// The download page of the main window: a row of tabs over either the task list
// (vyu::CDownloadDetail) or the downloadable games filtered by platform (CDownloadGameList).
// A click on a game opens it on the acceleration page (download type 0) or asks for a folder
// (CDPromptWnd) and requests the download through the task list's guarded road; other windows
// request a download by game id (DownloadFromOutside). UI thread only.
#pragma once
#include <string>
#include <vector>

#include "datacenter/shareddef.h"
#include "acc/acchosts.h"
#include "ui/box.h"
#include "ui/controls.h"
#include "web/download_detail.h"

class CDownTaskMgr;
class CDownloadPage;

// The first non-empty piece of a comma-separated text, else "".
std::wstring FirstRegionCode(const std::wstring& text);

class CDownloadGameList : public ui::VBox {
 public:
  CDownloadGameList(CDownloadPage* page, const AccHosts& hosts);
  bool Build();  // "qzf/download/download_game_list.xml" into itself

  // The games listed: those of the library marked downloadable, in library order.
  void SetGames(std::vector<GameInfo> games) { m_games = std::move(games); }
  void LoadGamesFromLibrary();
  const std::vector<GameInfo>& Games() const { return m_games; }

  void BuildListInner(const std::wstring& filter);
  bool OnDownloadGameClick(ui::EventArgs* args);
  bool AddDownloadtaskOutside(int gameId);

 private:
  void OpenOnAccPage(int gameId);
  CDownloadPage* m_page;
  AccHosts m_hosts;
  ui::ListBox* m_list = nullptr;
  std::vector<GameInfo> m_games;
};

class CDownloadPage : public ui::VBox {
 public:
  explicit CDownloadPage(const AccHosts& hosts, CDownTaskMgr* mgr = nullptr);
  // Builds "qzf/download/download.xml" into itself, makes the two parts in "downloadarea" and
  // binds the tabs. The page box is `downloadbox` (hidden until the navigation bar shows it).
  bool Build();

  void ShowContent(const std::wstring& name);
  void SelectTab(const std::wstring& name);
  void DownloadFromOutside(int gameId);
  void RequestDownload(int explainId, int regionCode, int gameId, int areaId, const std::wstring& name,
                       const std::wstring& folder);

  const std::wstring& CurrentContent() const { return m_current; }
  vyu::CDownloadDetail* Detail() const { return m_detail; }
  CDownloadGameList* GameList() const { return m_gameList; }

 private:
  struct Tab {
    ui::Button* button;
    std::wstring name;
  };
  AccHosts m_hosts;
  CDownTaskMgr* m_mgr;
  std::vector<Tab> m_tabs;
  vyu::CDownloadDetail* m_detail = nullptr;   // owned by the control tree
  CDownloadGameList* m_gameList = nullptr;    // owned by the control tree
  std::wstring m_current = L"downloadcontent";
};
