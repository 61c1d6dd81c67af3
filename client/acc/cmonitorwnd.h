// The monitor window ("uiMonitor", "monitor/monitor.xml"): the figures of each stretch of the
// accelerated path with a bar chart of the public-network delay over one, five or ten minutes,
// and the acceleration log (the rich edit "monitor_log", event 16). Closing, a close request
// and the loss of the focus only hide it. UI thread only.
#pragma once
#include <deque>
#include <string>

#include "base/iprompthost.h"
#include "base/uiwndbase.h"

struct NetQualitySample {
  int delay = 0;
  int flow = 0;
  int unused = 0;
};

class CMonitorWnd : public UIWndBase {
 public:
  // `prompt`: the host that shows the copy's success toast (it outlives the monitor; may be null).
  explicit CMonitorWnd(HWND owner, IPromptHost* prompt = nullptr);
  std::wstring GetSkinFile() override { return L"monitor\\monitor.xml"; }
  void InitWindow() override;
  LRESULT OnClose(UINT msg, WPARAM wp, LPARAM lp, BOOL& handled) override;
  LRESULT OnMessage(UINT msg, WPARAM wp, LPARAM lp, BOOL& handled) override;
  bool CreateWnd();
  void OnNetQualityTick();
  // Labels back to the skin's defaults, no bars, empty sample lists; the log stays.
  void ResetDisplay();
  // Start priming: the game and line labels, the three sample lists emptied.
  void PrimeStart(const std::wstring& game, const std::wstring& line);
  void ClearSamples();
  // Shows the monitor modally over its owner (the owner is disabled while it shows).
  void ShowMonitor();
  void HideMonitor();
  void RedrawChart(int window);
  void AppendSample(const NetQualitySample& s);
  bool CopyLog();
  // Appends one log line (CR LF after it) at the end of the log view; the view keeps the last
  // `log_max_lines` lines.
  void AppendLog(const std::wstring& line);
  size_t log_max_lines = 2000;
  void OnFinalMessage(HWND) override {}  // kept by the UI manager's registry for the run
  ui::RichEdit* GetLogView() const { return m_pLog; }
  HWND owner() const { return m_owner; }

  std::deque<NetQualitySample> m_Samples20, m_Samples100, m_Samples200;
  int m_TimeWindow = 0;

 private:
  ui::Box* CreateToShow(const std::wstring& box, const std::wstring& skin);
  void FindElement();
  void BindDetail();
  bool SelectTimeWindow(ui::EventArgs* args);
  void SetLabel(const wchar_t* name, const std::wstring& text);
  HWND m_owner;
  IPromptHost* m_prompt;
  ui::Box* m_pNet = nullptr;
  ui::Box* m_pLogPanel = nullptr;
  ui::RichEdit* m_pLog = nullptr;
  bool m_hiding = false;
  std::deque<std::wstring> m_LogLines;
};
