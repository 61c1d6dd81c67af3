// CWebWndBase: what every account web window of the client has in common until its page is
// embedded: a kit window over the skin "web/placeholder.xml" that shows the name of the page it
// was given, the last address it was given, its page-stale and shown marks, and the close
// callback that its opener installs (called once, when the window goes, with an empty text).
//
// The page bridge itself ("CallCplusLogin", "CallCplusRecharge" ...) belongs to the web views;
// this class keeps only what the main window's openers read and write.
//
// Thread-safety: UI thread only. The object deletes itself after its last message, after the
// close callback ran; openers hold it through a pointer that the callback clears.
#pragma once
#include <functional>
#include <string>

#include "base/uiwndbase.h"

class CWebWndBase : public UIWndBase {
 public:
  typedef std::function<void(const std::wstring&)> CloseCallback;

  explicit CWebWndBase(const std::wstring& class_name);
  ~CWebWndBase() override;
  std::wstring GetSkinFile() override { return L"web\\placeholder.xml"; }
  void InitWindow() override;
  void OnFinalMessage(HWND hwnd) override;  // runs the close callback, then deletes the window

  // Creates the native window owned by `owner`, hidden (title = `title`, style 0x00CE0000,
  // extended style `ex_style`, the skin's size). Null when the window could not be made.
  HWND CreateWebWnd(HWND owner, const std::wstring& title, DWORD ex_style);
  void SetCloseCallback(CloseCallback callback) { m_closeCallback = std::move(callback); }

  // Loads an address into the page area: kept as the current address; the page name (the
  // address's last path piece without its query) is what the placeholder shows.
  virtual void LoadURL(const std::wstring& url);
  // The page area (the browser control) made visible or hidden.
  void SetBrowserVisible(bool visible);
  bool IsBrowserVisible() const;

  const std::wstring& GetCurrentUrl() const { return m_strCurrentUrl; }
  std::wstring GetPageName() const;
  int LoadCount() const { return m_loadCount; }

  bool m_bPageStale = true;  // true after construction; cleared once a page was loaded
  bool m_bShown = false;     // the page was handed over and made visible
  HWND m_hParent = nullptr;  // the window that owns this one

 protected:
  std::wstring m_strCurrentUrl;
  int m_loadCount = 0;
  CloseCallback m_closeCallback;
};

// The page name of an address: "https://h/web/recharge.html?x=1" gives "recharge.html".
std::wstring WebPageNameOf(const std::wstring& url);
