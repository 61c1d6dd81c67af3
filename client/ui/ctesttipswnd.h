// CTestTipsWnd ("uiTestTips", skin "prompt/test_tips.xml"): the invitation to the feedback
// chat group shown once after installation, run modally on its opener's stack (the modal flag
// keeps its final message from deleting it; its destructor ends the window). "yes" opens the
// chat group's invitation page on THREAD_PROTO and closes with 1; "cancel" and
// "test_closebtn" close with 2. UI thread only.
#pragma once
#include <string>

#include "base/uiwndbase.h"

class CTestTipsWnd : public UIWndBase {
 public:
  CTestTipsWnd();
  explicit CTestTipsWnd(HWND owner, bool modal = true);
  ~CTestTipsWnd() override;
  std::wstring GetSkinFile() override { return L"prompt\\test_tips.xml"; }
  void InitWindow() override;
  void OnFinalMessage(HWND hwnd) override;

 private:
  HWND m_hOwner = nullptr;
  bool m_bModal = true;
};
