// CWebWndBase: the frame every account web window shares: a skinned kit window holding the
// browser control that shows one of the service's pages, the marks the openers and the page
// drive (stale, show-on-load, shown), the fake-modal show after a load, the page bridge (the
// page calls one named function with a JSON envelope {"message": {"operation": verb, ...}}),
// the verbs several windows share, the resize steps and the owner callback.
//
// Each window gives its class name, skin file, browser control name and page function name,
// and its own verb list (NativeExecuteCenter / NativeExecuteLogin).
//
// Secrets: page addresses carry tokens and page calls carry passwords and coded bodies; logs and
// the debugger output get masked addresses and verbs only.
//
// Thread-safety: UI thread only. Every callback bound to the browser control and every delayed
// task is bound to the window's weak flag. Tasks posted to THREAD_PROTO carry values only, so
// they run even when the window has closed meanwhile. The object deletes itself after its last
// message, after the owner callback ran.
#pragma once
#include <json/json.h>

#include <functional>
#include <string>

#include "base/inavigationhost.h"
#include "base/uiwndbase.h"
#include "browser/cef_control.h"

class CWebWndBase : public UIWndBase {
 public:
  typedef std::function<void(const std::wstring&)> CloseCallback;

  CWebWndBase(const std::wstring& class_name, const std::wstring& skin_file, const std::wstring& cef_name,
              const std::wstring& bridge_name);
  ~CWebWndBase() override;
  std::wstring GetSkinFile() override { return m_strSkinFile; }
  void InitWindow() override;
  void OnFinalMessage(HWND hwnd) override;  // runs the owner callback, then deletes the window

  // Creates the native window owned by `owner`, hidden (title = `title`, caption, system menu,
  // sizing frame and minimize box, extended style `ex_style`, the skin's size); `owner` becomes
  // the parent window the show step disables. Null when the window could not be made.
  HWND CreateWebWnd(HWND owner, const std::wstring& title, DWORD ex_style);
  void SetCloseCallback(CloseCallback callback) { m_closeCallback = std::move(callback); }
  // The window that opened this one, for the verbs that move the user elsewhere (login,
  // navigation, recharge); null: those verbs do nothing. It outlives this window.
  void SetNavigationHost(INavigationHost* nav) { m_nav = nav; }

  // Loads an address into the browser control (kept as the current address even without one).
  virtual void LoadURL(const std::wstring& url);
  // The browser control made visible or hidden.
  void SetBrowserVisible(bool visible);
  bool IsBrowserVisible() const;
  nim_comp::CefControlBase* GetBrowser() const { return m_pCef; }

  const std::wstring& GetCurrentUrl() const { return m_strCurrentUrl; }
  std::wstring GetPageName() const;
  int LoadCount() const { return m_loadCount; }

  // The show step: centre, disable the parent window, show and activate, fake-modal, shown mark.
  virtual void ShowStep();
  // Resize steps: the native window to the screen origin at w x h (logical pixels), the browser
  // control's fixed size to w x h (the kit scales it by the display scale). A size that is not a
  // positive integer changes nothing (false). The caller centres the window.
  bool ResizeWnd(int w, int h);

  bool m_bPageStale = true;    // a newly made window: its opener loads the page once
  bool m_bShown = false;       // shown fake-modally after a load
  bool m_bShowOnLoad = false;  // the next load end shows the window
  HWND m_hParent = nullptr;    // the window the show step disables (as a rule the main window)

  // Page calls as the page's script makes them (tests and the kit's bridge).
  void OnPageCall(const std::string& text);

  // The browser-runtime reader: parses the call (trailing commas allowed); false, with
  // "NativeExecuteCenter  parse data error" on the debugger output, when the top value or its
  // "message" is not an object. `op` is "operation" when it is a string, else "".
  static bool ReadRuntimeEnvelope(const std::string& text, Json::Value* message, std::string* op);
  // The JSON-library reader of the login window: comments allowed, no trailing commas; a top
  // value or "message" that is not an object reads as an empty object. False when the text does
  // not parse. "operation" is trimmed.
  static bool ReadLibraryEnvelope(const std::string& text, Json::Value* message, std::string* op);
  // A string member, or "" for anything else.
  static std::string StrField(const Json::Value& message, const char* key);
  // "resize" sizes: a decimal text or a JSON number; -1 for anything that is not an integer.
  static int SizeField(const Json::Value& message, const char* key);
  // The address with the value of every query key holding "token" shown as "***".
  static std::wstring MaskTokens(const std::wstring& url);

 protected:
  // Every load end of the browser control; the default runs the show step at once when armed,
  // then registers the page function. `http_status` is the page's HTTP status (0 for a page
  // that did not come over HTTP).
  virtual void OnLoadEnd(int http_status);
  // An HTTP error status (400 and above): the browser shows the server's error page and calls
  // it a finished load, but the page the window asked for did not come.
  static bool IsErrorStatus(int http_status) { return http_status >= 400; }
  // Load error (only the windows that reload after a failed load bind it).
  virtual bool WantsLoadError() const { return false; }
  virtual void OnLoadError(int error_code) {}
  // The window's verbs (the page function's handler).
  virtual void NativeExecuteCenter(const std::string& text) {}
  // The close button, when the skin has one.
  virtual void OnCloseButton();
  void RegisterBridge();

  // Shared verbs.
  // The verbs every account page shares (password and login, outside links, a finished charge,
  // avatar, nickname, the acceleration page, the codec); true when `op` was one of them.
  bool RunAccountVerb(const std::string& op, const Json::Value& m);
  void VerbChangePwd();
  void VerbOpenBrowser(const std::string& url);
  void VerbChargeSuc();
  void VerbChangeAvatar(const std::string& url, bool resize_after);
  void VerbChangeNickname(const std::string& nickname_utf8);
  void VerbClose();
  void VerbGotoAcc();
  void VerbEncrypt(const std::string& text);
  void VerbDecrypt(const std::string& text);
  void VerbResize(const Json::Value& message);
  void VerbGetNewToken();
  void VerbHideRebuy();
  // Calls a page function in the main frame with a JSON text; the completion writes `trace` to
  // the debugger output while the window exists.
  void CallPage(const std::wstring& name, const std::wstring& json, const char* trace);

  std::wstring m_strSkinFile;
  std::wstring m_strCefName;
  std::wstring m_strBridgeName;
  nim_comp::CefControlBase* m_pCef = nullptr;
  nim_comp::CefControlBase* m_pDev = nullptr;
  ui::Control* m_pCloseBtn = nullptr;
  std::wstring m_strCloseName = L"close_btn";
  std::wstring m_strCurrentUrl;
  int m_loadCount = 0;
  CloseCallback m_closeCallback;
  INavigationHost* m_nav = nullptr;
};

// The page name of an address: "https://h/web/recharge.html?x=1" gives "recharge.html".
std::wstring WebPageNameOf(const std::wstring& url);
