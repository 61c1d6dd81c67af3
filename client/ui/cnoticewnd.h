// Small one-purpose notice windows: another accelerator is running (COtherProcessWnd), the
// acceleration time is used up (CRechargeTipsWnd), a report was sent (CSuccessToastWnd), and
// the client is too old (CVersionLowWnd). Each deletes itself on its final message; the
// fake-modal ones keep their owner disabled until they close. UI thread only; the success
// toast's delayed close is bound to the toast, so it does nothing once the toast is gone.
#pragma once
#include <set>
#include <string>

#include "base/uiwndbase.h"

class INavigationHost;

class COtherProcessWnd : public ui::WindowImplBase {
 public:
  explicit COtherProcessWnd(std::set<std::wstring> names);
  std::wstring GetWindowClassName() const override { return L"other process window"; }
  std::wstring GetSkinFolder() override { return L"qzf"; }
  std::wstring GetSkinFile() override { return L"mainpopdialog_xml\\other_process.xml"; }
  void InitWindow() override;
  // Creates it over `owner` (disabled until it closes).
  void ShowOver(HWND owner);

 private:
  std::set<std::wstring> m_names;
};

class CRechargeTipsWnd : public UIWndBase {
 public:
  CRechargeTipsWnd(HWND owner, INavigationHost* nav);  // `nav` may be null; it outlives the window
  std::wstring GetSkinFile() override { return L"recharge\\recharge_tips.xml"; }
  void ShowWnd();

 private:
  HWND m_hOwner;
  INavigationHost* m_nav;
};

class CSuccessToastWnd : public UIWndBase {
 public:
  explicit CSuccessToastWnd(HWND owner);
  std::wstring GetSkinFile() override { return L"prompt\\success_toast.xml"; }
  void ShowToast(std::wstring title, std::wstring text);
  int close_after_ms = 2000;

 private:
  HWND m_hOwner;
};

class CVersionLowWnd : public UIWndBase {
 public:
  explicit CVersionLowWnd(HWND owner);
  std::wstring GetSkinFile() override { return L"prompt\\versionlow.xml"; }
  void ShowWnd();

 private:
  HWND m_hOwner;
};
