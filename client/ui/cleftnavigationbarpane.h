// The navigation bar: "repurchase_btn" shown or hidden by event 44; the logged-in and
// logged-out user block (first cut: the states the main window sets are kept).
#pragma once
#include <string>

#include "nbase/callback.h"
#include "ui/control.h"

class CMainFrameHost;

class CLeftNavigationBarPane : public nbase::SupportWeakCallback {
 public:
  explicit CLeftNavigationBarPane(CMainFrameHost* host);
  ui::Control* repurchase_btn() const;
  // The logged-out user block; a running acceleration is stopped without a question.
  void ShowLoggedOut();
  void SetLoginState(bool logged_in) { m_bLoggedInShown = logged_in; }
  // An empty path leaves the current picture.
  void SetHeadImage(const std::wstring& path) {
    if (!path.empty()) m_strHeadImage = path;
  }

  bool m_bLoggedInShown = false;
  std::wstring m_strHeadImage;

 private:
  CMainFrameHost* m_host;
};
