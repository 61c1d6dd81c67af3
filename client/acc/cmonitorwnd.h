// The monitor window ("uiMonitor"): its rich edit "monitor_log" shows the texts of event 16.
#pragma once
#include <string>

#include "base/uiwndbase.h"

class CMonitorWnd : public UIWndBase {
 public:
  CMonitorWnd(HWND owner);
  std::wstring GetSkinFile() override { return L"monitor.xml"; }
  void InitWindow() override;
  bool CreateWnd();
  void OnNetQualityTick();
  void OnFinalMessage(HWND) override {}  // kept by the UI manager's registry for the run
  ui::RichEdit* GetLogView() const { return m_pLog; }
  HWND owner() const { return m_owner; }

 private:
  HWND m_owner;
  ui::RichEdit* m_pLog = nullptr;
};
