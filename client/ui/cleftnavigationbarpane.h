// The navigation bar: "repurchase_btn" shown or hidden by event 44.
#pragma once
#include "nbase/callback.h"
#include "ui/control.h"

class CMainFrameHost;

class CLeftNavigationBarPane : public nbase::SupportWeakCallback {
 public:
  explicit CLeftNavigationBarPane(CMainFrameHost* host);
  ui::Control* repurchase_btn() const;

 private:
  CMainFrameHost* m_host;
};
