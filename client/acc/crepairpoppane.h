// CRepairPopPane: the small popup ("uiRepair", "qzf/mainpopdialog_xml/repair.xml" with the
// content "repair_tips.xml") that the acceleration pane shows while the network repair it
// offered runs: the repairing line for at least the minimum time, then the outcome of the
// repair once the engine has answered, then it closes. Owner-modal over the main window;
// deactivation closes it. UI thread only; timed steps hold the window's weak flag.
#pragma once
#include <string>

#include "base/uiwndbase.h"

class CRepairPopPane : public UIWndBase {
 public:
  explicit CRepairPopPane(HWND owner);
  std::wstring GetSkinFile() override { return L"mainpopdialog_xml\\repair.xml"; }
  void InitWindow() override {}
  LRESULT HandleMessage(UINT msg, WPARAM wp, LPARAM lp) override;
  void Close(UINT code = IDOK) override;

  bool CreateRepairWnd();
  bool CreatePane(const std::wstring& skin_file);
  // Shows the repairing line; the outcome line follows when both the minimum time has passed
  // and OnRepairDone was called.
  void StartRepairShow(const std::wstring& repairing_text, const std::wstring& success_text);
  // The engine's repair result (0 or more: repaired).
  void OnRepairDone(int result);
  bool SetRepair(bool keep_open, bool repairing, const std::wstring& text);

  int min_repair_show_ms = 2000;
  int result_show_ms = 2000;
  std::wstring failure_text = L"网络修复未完成，请稍后重试";

 private:
  void OnRepairTimer();
  void ShowOutcome();
  void FindChildElement(ui::Box* content);
  HWND m_owner;
  ui::Box* m_pHb = nullptr;
  ui::Box* m_pSuccessHb = nullptr;
  ui::Label* m_pLb = nullptr;
  ui::Label* m_pSuccessLb = nullptr;
  ui::Control* m_pSuccessIcon = nullptr;  // the tick of a repaired network
  ui::Control* m_pFailIcon = nullptr;     // the picture of a repair that did not succeed
  std::wstring m_successText;
  bool m_timeUp = false;
  bool m_done = false;
  bool m_outcomeShown = false;
  int m_result = -1;
};
