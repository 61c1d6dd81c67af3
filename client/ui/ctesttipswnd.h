// The test-tips window ("uiTestTips", skin "prompt/test_tips.xml"), run modally once.
#pragma once
#include <string>

#include "base/uiwndbase.h"

class CTestTipsWnd : public UIWndBase {
 public:
  CTestTipsWnd();
  ~CTestTipsWnd() override;
  std::wstring GetSkinFile() override { return L"prompt\\test_tips.xml"; }
  void OnFinalMessage(HWND) override {}  // a stack object: its destructor ends it
};
