// CSearchPane: the search box of the main window ("qzf/search/search.xml") and CSearchRetWnd,
// the result window under it. UI thread only.
#pragma once
#include <string>
#include <vector>

#include "base/uiwndbase.h"
#include "datacenter/shareddef.h"

class CSearchPane : public UIPaneBase {
 public:
  CSearchPane(const std::wstring& skin_file = L"", ui::Window* owner = nullptr, bool flag = false);
  ~CSearchPane() override;
  void AttachContent(ui::Box* container);
  void AddToShow(ui::Box* container) override { AttachContent(container); }
  ui::Box* GetRoot() const { return m_pRoot; }

  ui::Button* m_pSearchBtn = nullptr;  // "search_btn": takes the focus on a navigation press
  bool m_bRetWndOpen = false;          // the result window is in use

 private:
  ui::Box* m_pRoot = nullptr;
  bool m_attached = false;
};

class CSearchRetWnd : public UIWndBase {
 public:
  explicit CSearchRetWnd(HWND owner);
  std::wstring GetSkinFile() override { return L"search/search_ret.xml"; }
  void InitWindow() override;
  bool CreateWnd();

 private:
  HWND m_owner;
};
