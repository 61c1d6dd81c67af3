// The acceleration page: its button "all_btn" shows the game count.
#pragma once
#include "nbase/callback.h"
#include "ui/controls.h"

class CMainFrameHost;

class CGameAccPane : public nbase::SupportWeakCallback {
 public:
  explicit CGameAccPane(CMainFrameHost* host);
  ui::Button* all_btn() const;
  void SetGameCount(int n);

 private:
  CMainFrameHost* m_host;
};
