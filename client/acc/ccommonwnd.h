// CCommonWnd: the server, area and line chooser ("uiCommon", "svr_area_node/common_wnd.xml"),
// created hidden by the main window at start-up; CSvrWnd (server list) and CNodeWnd (line
// list) are panes whose boxes live in its body box "pane_vb". UI thread only; the 100 ms
// follow-up steps hold weak flags (of the chooser, the pane, or find their item again).
#pragma once
#include <set>
#include <string>
#include <vector>

#include "acc/acchosts.h"
#include "acc/accshared.h"
#include "base/uiwndbase.h"
#include "datacenter/shareddef.h"

struct GameLineGroup;

class CCommonWnd : public UIWndBase {
 public:
  // `hosts`: the services of the main window (they outlive the chooser).
  explicit CCommonWnd(HWND owner, const std::wstring& id = L"uiCommon", const AccHosts& hosts = {});
  std::wstring GetSkinFile() override { return L"svr_area_node\\common_wnd.xml"; }
  void InitWindow() override;
  void OnFinalMessage(HWND) override {}  // kept by the main window for the run
  // Creates the window hidden on first use (placed at the owner's corner + 200, 80).
  void ShowWnd();
  void SelectTab(const std::wstring& tab_button);
  bool OnClickBtn(ui::EventArgs* args);
  void CloseChooser();
  static std::wstring GetLineGroupName(int index);
  void SelectComboGroup(int index);
  void MarkRecommendedGroup(int group);
  // Writes a header label ("game_name_com", "svr_lb_com", "node_lb_com", "model_lb_com").
  void SetHeaderText(const std::wstring& name, const std::wstring& text);

  HWND m_owner;
  std::vector<TabModeItem> m_Tabs;
  int m_SelectedGroup = 0;
  std::vector<SelectAttribute> m_Lines;
  int m_GameId = 0;
  int m_ModeId = 0;
  int follow_up_ms = 100;

 private:
  AccHosts m_hosts;
  void BindButtons();
  void BindTabs();
  void FillGroupList();
  void SwitchPane(const std::wstring& pane);
  void ApplyTab(const std::wstring& name);
  bool OnGroupSelect(int i);
  bool OnGroupUnselect(int i);
  void CopyGroupToHeader(ui::Control* entry, bool rebind);
  // Selects entry g of the group list with its events, as the chooser's own choice (not the
  // user's).
  void SelectGroupEntry(int g);
  bool m_SelectingGroup = false;
  void RefreshGroupMarks();
  void OpenGroupList();
  ui::Combo* Combo() const;
};

class CSvrWnd : public UIPaneBase {
 public:
  CSvrWnd(const std::wstring& skin_file = L"qzf\\svr_area_node\\svr.xml", ui::Window* owner = nullptr, bool flag = false,
          const AccHosts& hosts = {});
  ~CSvrWnd() override;
  // Builds the server list's box from the skin into `box`.
  void AddChildXml(ui::Box* box);
  // Refills the server list with the game's servers and chooses one (keep current: the
  // settings window keeps the acceleration pane's server when the game has no record).
  bool CreateSvrList(const GameInfo& game, int keep_current);
  ui::Box* GetRoot() const { return m_pRoot; }
  std::vector<SelectAttribute> m_Servers;

 private:
  void SelectInitialServer(const GameInfo& game, bool keep_current);
  bool OnServerSelect(ui::EventArgs* args);
  void SetMarked(ui::Control* tile, bool marked);
  ui::Control* Tile(int id) const;
  ui::Box* m_pRoot = nullptr;
  std::wstring m_SkinFile;
  AccHosts m_hosts;
};

class CNodeWnd : public UIPaneBase {
 public:
  CNodeWnd(const std::wstring& skin_file = L"qzf\\svr_area_node\\node.xml", ui::Window* owner = nullptr, bool flag = false,
           const AccHosts& hosts = {});
  ~CNodeWnd() override;
  void SetContentBox(ui::Box* box) { m_pContent = box; }
  ui::Box* GetContentBox() const { return m_pContent; }
  void BindIspButtons();
  // Event 4: rebuilds the line lists from the group (null: empty lists) and chooses a line.
  bool CreateNodeList(GameLineGroup* group);
  void AutoSelectNode(int recommended_group);
  void SelectLineGroup(int group);
  bool ShowLineView(int view);
  void ClearLists(bool all);
  bool OnLineItemDown(ui::EventArgs* args);

  std::wstring m_SkinFile;
  ui::Box* m_pContent = nullptr;
  std::vector<ControlBinding> m_ViewButtons;
  std::vector<SelectAttribute> m_AllLines;
  std::vector<SelectAttribute> m_CurrentMobileVct;
  std::vector<SelectAttribute> m_Scratch;
  std::vector<ui::Control*> m_Items;  // the item of each line of the current list
  int m_ViewCode = 0;
  int m_GameId = 0;
  int m_ChosenView = -1;
  int m_ChosenPos = -1;
  int m_VisibleGroup = 0;
  std::set<int> m_ConfirmedGames;
  int follow_up_ms = 100;

 private:
  ui::ListBox* List() const;
  void BuildRecommendedLines();
  void BuildLineItem();
  void Mark(ui::Control* item, bool marked);
  void Apply(const SelectAttribute& line);
  // The line at `index` of the current list chosen again: its group selected and shown, only
  // its item marked, the line applied.
  void ChooseLineAgain(size_t index);
  void RestoreLineMark();
  void ApplyClickedLine(ui::Control* sender);
  // The user's pick of the line named `name`: its items marked and applied, the others unmarked.
  void MarkByName(const std::wstring& name);
  CCommonWnd* Chooser() const;
  AccHosts m_hosts;
};
