// CCommonWnd: the server, area and line chooser ("uiCommon", "svr_area_node/common_wnd.xml"),
// created hidden by the main window at start-up; CSvrWnd (server list) and CNodeWnd (line
// list) are panes whose boxes live in its body box "pane_vb". UI thread only.
#pragma once
#include <set>
#include <string>
#include <vector>

#include "acc/accshared.h"
#include "base/uiwndbase.h"
#include "datacenter/shareddef.h"

struct GameLineGroup;

class CCommonWnd : public UIWndBase {
 public:
  explicit CCommonWnd(HWND owner, const std::wstring& id = L"uiCommon");
  std::wstring GetSkinFile() override { return L"svr_area_node\\common_wnd.xml"; }
  void InitWindow() override;
  void OnFinalMessage(HWND) override {}  // kept by the main window for the run
  // Creates the window hidden on first use, then shows it.
  void ShowWnd();
  void SelectTab(const std::wstring& tab_button);
  static std::wstring GetLineGroupName(int index);
  void SelectComboGroup(int index);
  // Writes a header label ("game_name_com", "svr_lb_com", "node_lb_com", "model_lb_com").
  void SetHeaderText(const std::wstring& name, const std::wstring& text);

  HWND m_owner;
  std::vector<TabModeItem> m_Tabs;
  int m_SelectedGroup = 0;
  std::vector<SelectAttribute> m_Lines;
  int m_GameId = 0;
  int m_ModeId = 0;
};

class CSvrWnd : public UIPaneBase {
 public:
  CSvrWnd(const std::wstring& skin_file = L"qzf/svr_area_node/svr.xml", ui::Window* owner = nullptr, bool flag = false);
  ~CSvrWnd() override;
  // Builds the server list's box from the skin into `box`.
  void AddChildXml(ui::Box* box);
  // Refills the server list with the game's servers and areas (flag 1: the settings window).
  void CreateSvrList(const GameInfo& game, int flag);
  ui::Box* GetRoot() const { return m_pRoot; }
  int m_GameId = 0;

 private:
  ui::Box* m_pRoot = nullptr;
};

class CNodeWnd : public UIPaneBase {
 public:
  CNodeWnd(const std::wstring& skin_file = L"qzf/svr_area_node/node.xml", ui::Window* owner = nullptr, bool flag = false);
  ~CNodeWnd() override;
  void SetContentBox(ui::Box* box) { m_pContent = box; }
  ui::Box* GetContentBox() const { return m_pContent; }
  void BindIspButtons();
  // Event 4: rebuilds the line lists from the group (null: empty lists) and chooses a line.
  void CreateNodeList(GameLineGroup* group);
  void AutoSelectNode();
  void ClearLists(bool all);

  std::wstring m_SkinFile;
  ui::Box* m_pContent = nullptr;
  ui::ListBox* m_pList = nullptr;
  std::vector<ControlBinding> m_ViewButtons;
  std::vector<SelectAttribute> m_AllLines;
  std::vector<SelectAttribute> m_CurrentMobileVct;
  std::vector<SelectAttribute> m_Scratch;
  int m_ViewCode = 0;
  int m_GameId = 0;
  int m_ChosenView = -1;
  int m_ChosenPos = -1;
  int m_VisibleGroup = 0;
  std::set<int> m_ConfirmedGames;
};
