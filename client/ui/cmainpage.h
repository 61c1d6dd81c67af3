// The home page: until its banner page exists it raises event 40 `show_delay_ms` after it is
// attached (a task bound weakly to the page).
#pragma once
#include "nbase/callback.h"

class CMainFrameHost;

class CMainPage : public nbase::SupportWeakCallback {
 public:
  explicit CMainPage(CMainFrameHost* host, int show_delay_ms = 50);
  void ShowAdvertise();
  void RequestContent();
  void UpdateReadState();
};
