// CSearchPane: the search box of the main window ("qzf/search/search.xml") and CSearchRetWnd,
// the popup under it ("qzf/search/search_ret.xml"): hot searches and the search history for an
// empty text, else the library's games whose title or alias holds the text, else the offer to
// report the missing game. UI thread only; the popup is found again through its weak flag.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "acc/acchosts.h"
#include "base/uiwndbase.h"
#include "datacenter/shareddef.h"

class CSearchRetWnd;

class CSearchPane : public UIPaneBase {
 public:
  // `hosts`: the services of the window that holds the pane (they outlive it and its popups).
  CSearchPane(const std::wstring& skin_file = L"", ui::Window* owner = nullptr, bool flag = false,
              const AccHosts& hosts = {});
  ~CSearchPane() override;
  void AttachContent(ui::Box* container);
  void AddToShow(ui::Box* container) override { AttachContent(container); }
  ui::Box* GetRoot() const { return m_pRoot; }

  void BindControls();
  bool OnEditSetFocus(ui::EventArgs* args);
  bool OnEditKillFocus(ui::EventArgs* args);
  bool OnEditTextChange(ui::EventArgs* args);
  // A new popup unless one is open; the popup, or null when it could not be created.
  CSearchRetWnd* ShowSearchRetWnd();
  // The open popup (null once it is gone).
  CSearchRetWnd* RetWnd() const;
  // Puts the chosen game's name into the box without starting a search.
  void SetTextQuietly(const std::wstring& text);

  ui::RichEdit* m_pSearchEdit = nullptr;  // "search_edit"
  ui::Button* m_pSearchBtn = nullptr;     // "search_btn": takes the focus on a choice
  bool m_bRetWndOpen = false;             // the popup is shown

 private:
  bool Refresh();
  AccHosts m_hosts;
  ui::Box* m_pRoot = nullptr;
  bool m_attached = false;
  CSearchRetWnd* m_pRetWnd = nullptr;
  std::weak_ptr<nbase::WeakFlag> m_retAlive;
};

class CSearchRetWnd : public UIWndBase {
 public:
  enum ListIndex { kHot = 0, kHistory = 1, kResults = 2, kDownload = 3 };
  // `pane`: the search box that opened the popup (it outlives it; may be null).
  CSearchRetWnd(HWND owner, CSearchPane* pane, const AccHosts& hosts);
  std::wstring GetSkinFile() override { return L"search/search_ret.xml"; }
  void InitWindow() override;
  bool CreateWnd();
  void ResetLists();
  bool SwitchView(int view);
  void FillHotAndHistory();
  bool Search(const std::wstring& text);
  void AddResultItem(const GameInfo& game, int list_index);
  void LoadMore(int list_index);
  bool OnListScroll(ui::EventArgs* args);
  bool OnResultButtonDown(ui::EventArgs* args);
  bool OnClearHistory(ui::EventArgs* args);
  bool OnGameReport(ui::EventArgs* args);
  ui::ListBox* List(int index) const { return index >= 0 && index < 4 ? m_lists[index] : nullptr; }
  int Shown(int index) const { return index >= 0 && index < 4 ? m_shown[index] : 0; }

  std::vector<GameInfo> m_results;
  int open_delay_ms = 100;
  int more_per_scroll = 10;

 private:
  struct ScrollState {
    int max_distance = 0;
    ui::UiSize baseline, current, previous;
  };
  int IndexOf(ui::Control* list) const;
  HWND m_owner;
  CSearchPane* m_pane;
  AccHosts m_hosts;
  ui::Button* m_pReportBtn = nullptr;
  ui::Button* m_pClearBtn = nullptr;
  std::vector<std::pair<ui::Box*, int>> m_views;
  ui::ListBox* m_lists[4] = {nullptr, nullptr, nullptr, nullptr};  // hot, history, results, download
  int m_shown[4] = {0, 0, 0, 0};
  ScrollState m_scroll[4];
};
