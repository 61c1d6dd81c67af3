// CUIManager: the client's one UI manager. It owns the registry of the two windows that live for
// the whole run (key 2 the main window, key 7 the monitor window), creates and shows the main
// window at start-up, is the event sink of the data center and the engine bridge (OnEvnBack,
// dispatched by event id on THREAD_UI), holds the exit task, and runs the three delayed checks
// (client advert 41, update 42, after-login popups 43).
//
// Thread-safety: everything on THREAD_UI except ExitTask (THREAD_ENGIN, reaches the UI thread
// only by posting) and Stop's flag (atomic).
#pragma once
#include <atomic>
#include <map>
#include <string>

#include "datacenter/evndata.h"
#include "ui/window.h"

class CMainFrameHost;
class CMonitorWnd;

// Delays of the UI manager, in milliseconds; every one a parameter (tests shorten nothing but
// run them on the virtual clock).
struct UIManagerDelays {
  int show_step_refresh_ms = 500;   // game lists refreshed after the show step
  int advert_check_ms = 1000;       // event 41 -> CheckClientAdvert
  int update_check_ms = 1000;       // event 42 -> OnUpdateChecked
  int popup_check_ms = 100;         // event 43 -> CheckLoginPopups
  int popups_after_news_ms = 2000;  // event 11 -> event 43
  int logout_after_elsewhere_ms = 2000;
  int elsewhere_toast_ms = 3000;
};

class CUIManager : public IDateCenterEvnCallBack, public nbase::SupportWeakCallback {
 public:
  enum WindowKey { kMainFrame = 2, kMonitor = 7 };

  static CUIManager* GetInstance();  // creates it (and the data center) on first use
  void OnEvnBack(EvnData evn) override;
  CMainFrameHost* GetMainFrameHost();
  CMonitorWnd* GetMonitorWnd();  // never null
  CMainFrameHost* ExistingMainFrameHost();  // null until made; never creates it
  CMonitorWnd* ExistingMonitorWnd();        // null until made; never creates it
  void ShowMainWindow();
  void ForceForeground();
  void Stop() { m_state.stopped.exchange(true); }
  bool IsStopped() const { return m_state.stopped.load(); }
  // The exit task, posted to THREAD_ENGIN by the main window's close handler. When that post
  // fails it runs on the UI thread (else the process would never quit).
  static void ExitTask();

  // The checks of the three chains (THREAD_UI).
  void CheckClientAdvert();
  void OnUpdateChecked();
  void CheckLoginPopups();

  bool tokenReady = false;
  UIManagerDelays delays;

  struct State {
    CUIManager* owner = nullptr;
    std::map<int, ui::Window*> windowRegistry;
    std::atomic<bool> stopped{false};
    bool initDone = false;
    bool showRequested = false;
    // One chain per id 41, 42, 43: a raise while that chain's pass is pending is absorbed.
    bool pending[3] = {false, false, false};
  };
  State& state() { return m_state; }
  // Tests: a fresh manager state (the singleton lives for the process).
  void ResetForTest();

 private:
  CUIManager();
  void ShowStep();
  void RaiseChain(int id, int delay_ms, void (CUIManager::*check)());
  void OnGroupLineReady(const EvnData& evn);
  void OnMonitorText(EvnData& evn);
  State m_state;
};
