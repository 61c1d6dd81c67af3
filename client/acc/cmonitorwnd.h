// The monitor window ("uiMonitor", "monitor/monitor.xml"): the acceleration's figures with a
// delay chart, and the acceleration log (the rich edit "monitor_log", event 16).
// UI thread only.
#pragma once
#include <deque>
#include <string>

#include "base/uiwndbase.h"

class CMonitorWnd : public UIWndBase {
 public:
  CMonitorWnd(HWND owner);
  std::wstring GetSkinFile() override { return L"monitor\\monitor.xml"; }
  void InitWindow() override;
  bool CreateWnd();
  void OnNetQualityTick();
  // Clock and figures back to their first state; the log stays.
  void ResetDisplay();
  // Start priming: the game and line labels, the three sample lists emptied.
  void PrimeStart(const std::wstring& game, const std::wstring& line);
  void ClearSamples();
  // Shows the monitor modally over its owner (the owner is disabled while it shows).
  void ShowMonitor();
  void OnFinalMessage(HWND) override {}  // kept by the UI manager's registry for the run
  ui::RichEdit* GetLogView() const { return m_pLog; }
  HWND owner() const { return m_owner; }

  std::deque<int> m_Samples20, m_Samples100, m_Samples200;

 private:
  HWND m_owner;
  ui::RichEdit* m_pLog = nullptr;
};
