// Window: a top-level window of the kit, hosting one control tree.
//
// A window is created on the UI thread (Create), lives until its destruction (Close, owner
// destroyed, DestroyWindow) and is deleted by OnFinalMessage unless a subclass overrides it.
// Its native side is a backend window: an image surface on a virtual 1920 x 1080 screen
// (headless) or an undecorated GtkWindow (GTK); the kit paints both the same way.
//
// Messages: input and window messages are Win32 messages. Posted messages (PostMessage, input
// from GDK or the test driver) join the UI loop's FIFO with posted tasks. HandleMessage passes
// a message to the registered filters first (IUIMessageFilter, the window itself for
// WindowImplBase), then handles it: mouse and keys reach controls as events, WM_CLOSE destroys.
//
// Modal: ShowModal disables the owner, runs a nested loop until this window closes and returns
// its close code, or 0 when a quit (PostQuitMessage) ends the nested loop; the quit then also
// ends the outer loop. ShowModalFake disables the owner without a nested loop.
//
// Thread-safety: UI thread only (the thread whose loop created the window).
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ui/box.h"

typedef struct _cairo_surface cairo_surface_t;

namespace ui {

class IUIMessageFilter {
 public:
  virtual ~IUIMessageFilter() = default;
  virtual LRESULT FilterMessage(UINT msg, WPARAM wp, LPARAM lp, bool& handled) = 0;
};

class NativeWindow;  // the backend's side of a window
struct ModalResult;

class Window : public nbase::SupportWeakCallback {
 public:
  Window();
  ~Window() override;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // --- creation and lifetime
  HWND GetHWND() const { return hwnd_; }
  virtual std::wstring GetWindowClassName() const { return L""; }
  virtual std::wstring GetSuperClassName() const { return L""; }
  virtual UINT GetClassStyle() const { return 8; }
  // Creates the native window hidden. `parent` owns it (owned windows die with their owner).
  virtual HWND Create(HWND parent, const wchar_t* name, DWORD style, DWORD exstyle,
                      bool is_layered = true, const UiRect& rc = UiRect());
  // Posts WM_CLOSE with `code`: OnClose may veto; else the window is destroyed and ShowModal
  // returns `code`.
  virtual void Close(UINT code = IDOK);
  virtual void ShowWindow(bool show = true, bool take_focus = true);
  virtual void OnFinalMessage(HWND hwnd);  // deletes the window
  virtual LRESULT HandleMessage(UINT msg, WPARAM wp, LPARAM lp);
  LRESULT CallWindowProc(UINT msg, WPARAM wp, LPARAM lp);  // filters, then HandleMessage
  UINT ShowModal();
  void ShowModalFake(HWND parent);
  bool IsFakeModal() const { return fake_modal_; }
  void Destroy();  // destroys now (WM_DESTROY, owned windows first, then OnFinalMessage)
  bool IsClosing() const { return closing_; }
  HWND GetOwnerHWND() const { return owner_; }

  // --- position and look
  void CenterWindow();  // on the owner, or on the work area when there is none or it is minimised
  void SetPos(const UiRect& rc, bool need_dpi_scale, UINT flags, HWND after = nullptr,
              bool repaint = false);
  UiRect GetWindowRect() const { return rect_; }  // screen coordinates
  UiRect GetClientRect() const { return UiRect(0, 0, rect_.GetWidth(), rect_.GetHeight()); }
  void Resize(int cx, int cy, bool contain_shadow = false, bool need_dpi_scale = true);
  void SetInitSize(int cx, int cy, bool contain_shadow = false, bool need_dpi_scale = true);
  UiSize GetInitSize() const { return init_size_; }
  void SetCaptionRect(const UiRect& rc) { caption_ = rc; }
  const UiRect& GetCaptionRect() const { return caption_; }
  void SetSizeBox(const UiRect& rc) { sizebox_ = rc; }
  const UiRect& GetSizeBox() const { return sizebox_; }
  void SetRoundCorner(int cx, int cy) { round_ = UiSize{cx, cy}; }
  UiSize GetRoundCorner() const { return round_; }
  void SetMinInfo(int cx, int cy) { min_info_ = UiSize{cx, cy}; }
  void SetMaxInfo(int cx, int cy) { max_info_ = UiSize{cx, cy}; }
  UiSize GetMinInfo() const { return min_info_; }
  void SetShadowAttached(bool a) { shadow_attached_ = a; }
  bool IsShadowAttached() const { return shadow_attached_; }
  void SetText(const std::wstring& title);
  const std::wstring& GetText() const { return title_; }
  const std::wstring& GetWindowName() const { return name_; }
  DWORD GetStyleValue() const { return style_; }
  void SetStyleValue(DWORD s) { style_ = s; }
  DWORD GetExStyleValue() const { return exstyle_; }
  bool IsWindowVisible() const { return visible_; }
  bool IsMinimized() const { return minimized_; }
  void SetMinimized(bool minimized);  // the state and the native window's (ShowWindow's work)
  bool IsWindowEnabled() const { return enabled_; }
  void EnableWindow(bool enable);
  // Applies a skin Window element attribute (size, caption, sizebox, roundcorner ...).
  virtual void SetAttribute(const std::wstring& name, const std::wstring& value);
  std::wstring GetAttribute(const std::wstring& name) const;
  // The skin folder below the theme folder ("qzf", "toast", "menu") whose pictures the window's
  // image texts name first; set by the builder from the window's skin path.
  void SetSkinFolderForImages(const std::wstring& folder) { image_folder_ = folder; }
  const std::wstring& GetSkinFolderForImages() const { return image_folder_; }

  // --- controls
  bool AttachDialog(Box* root);  // takes ownership; lays out and initialises the tree
  Box* GetRoot() const { return root_.get(); }
  Control* FindControl(const std::wstring& name) const;  // first in tree order
  Control* FindControl(UiPoint pt) const;
  Control* GetFocus() const { return focus_; }
  void SetFocus(Control* c);  // kill focus on the old one, set focus on the new one
  void KillFocus() { SetFocus(nullptr); }
  Control* GetHoverControl() const { return hover_; }
  void ReapObjects(Control* c);  // forget pointers to a control being deleted
  void Arrange();                // the tree needs laying out again
  // `rc` (client coordinates) changed and must be painted again; the backend may repaint the
  // whole window.
  void Invalidate(const UiRect& rc);
  void RelayoutNow();
  void EnsureLayout();  // lays out now when the tree changed
  // Option groups of this window.
  void AddOptionGroup(const std::wstring& group, Control* c);
  void RemoveOptionGroup(const std::wstring& group, Control* c);
  std::vector<Control*> GetOptionGroup(const std::wstring& group) const;

  void SetMouseTracking(bool on);  // TrackMouseEvent: a WM_MOUSELEAVE is asked for
  void AddMessageFilter(IUIMessageFilter* f) { filters_.push_back(f); }
  void RemoveMessageFilter(IUIMessageFilter* f);
  // Window-level listeners of events (the window's root bubbling chain ends here).
  void AttachWindowClose(const EventCallback& cb) { close_listeners_.push_back(cb); }

  // --- drawing
  // Paints the whole window into a new ARGB surface of the window's pixel size (the caller owns
  // it); corners outside the round corner are transparent.
  cairo_surface_t* RenderToSurface();
  // The same pass into an ARGB surface of PixelSize() that the caller keeps between paints (the
  // GTK backend's window buffer): every pixel is drawn again.
  void RenderInto(cairo_surface_t* surface);
  UiSize PixelSize() const;
  bool Snapshot(const std::string& png_path);
  // Writes the window as a PNG once it can be pictured as the screen shows it (WhenReadyToPicture);
  // `done` (may be null) then gets the result on the UI thread: false when the window went first.
  void SnapshotWhenReady(const std::string& png_path, std::function<void(bool ok)> done = nullptr);
  // Runs `fn` on the UI thread once the window has been painted since it was last shown and
  // since its last change (a hidden window, or one under the headless backend, at the next turn
  // of the loop: the kit draws those when they are pictured) and every visible control has
  // brought its picture made
  // elsewhere up to date (Control::UpdatePicture). A paint that does not come within a second is
  // not waited for. Not run when the window is destroyed first.
  void WhenReadyToPicture(std::function<void()> fn);
  // The backend has put the window's painting on the screen.
  void OnNativePainted();
  NativeWindow* native() const { return native_.get(); }
  // The X window id of a GTK window (0 headless) and whether it is mapped now.
  unsigned long GetNativeId() const;
  bool IsNativeMapped() const;
  uint64_t paint_count() const { return paint_count_; }

  // Tooltips: a control's tooltip text shows in a small window below the pointer once the
  // pointer has rested on it for the delay (read from the UI loop's clock); leaving the control,
  // a button press or the window's end hides it. The tooltip never takes the activation.
  static void SetToolTipDelay(int ms);
  static int GetToolTipDelay();
  static constexpr const wchar_t* kToolTipClass = L"tooltips_class32";
  HWND GetToolTipHWND() const { return tooltip_; }

  // Makes the kit the process's window system for the Win32 window calls (MessageBoxW,
  // FindWindowW ...); done by the first window and by GlobalManager::Startup.
  static void InstallWindowSystem();
  // The windows of this process in creation order (live ones).
  static std::vector<Window*> AllWindows();
  static Window* FromHWND(HWND hwnd);

 protected:
  virtual void OnCreated() {}  // after the native window exists (WM_CREATE)
  virtual void OnDestroying() {}
  void DispatchMouse(UINT msg, WPARAM wp, LPARAM lp);
  void DispatchKey(UINT msg, WPARAM wp, LPARAM lp);
  void SetHover(Control* c, UiPoint pt);
  void HideToolTip();
  void ShowToolTip(Control* c);
  void OnActivate(bool active);

  HWND hwnd_ = nullptr;
  HWND owner_ = nullptr;
  std::wstring name_, title_;
  DWORD style_ = 0, exstyle_ = 0;
  bool layered_ = true;
  UiRect rect_;
  UiSize init_size_{0, 0}, min_info_{0, 0}, max_info_{0, 0}, round_{0, 0};
  UiRect caption_, sizebox_;
  bool shadow_attached_ = true;
  bool visible_ = false, minimized_ = false, enabled_ = true;
  bool closing_ = false, destroyed_ = false, fake_modal_ = false;
  bool modal_done_ = false;
  UINT close_code_ = 0;
  bool need_layout_ = true;
  std::unique_ptr<Box> root_;
  Control* focus_ = nullptr;
  Control* hover_ = nullptr;
  Control* pushed_ = nullptr;
  bool mouse_tracking_ = false;
  std::vector<IUIMessageFilter*> filters_;
  std::vector<EventCallback> close_listeners_;
  std::map<std::wstring, std::vector<Control*>> option_groups_;
  std::map<std::wstring, std::wstring> attributes_;
  std::wstring image_folder_;
  std::unique_ptr<NativeWindow> native_;
  std::shared_ptr<ModalResult> modal_;
  void SetValueForModal(std::shared_ptr<ModalResult> r);
  uint64_t paint_count_ = 0;
  bool painted_since_shown_ = false;
  bool changed_since_paint_ = false;  // invalidated since the backend last painted it
  std::vector<std::function<void()>> after_paint_;  // WhenReadyToPicture callers waiting for a paint
  std::string show_png_;  // the picture of the last showing, until written (KESTRUN_UI_SNAPSHOT_DIR)
  void RunAfterPaint();
  void WriteShowPicture();
  HWND tooltip_ = nullptr;
  std::shared_ptr<nbase::WeakCallbackFlag> tooltip_flag_;
};

// A window built from a skin file, with the usual message handlers as overridable hooks.
class WindowImplBase : public Window, public IUIMessageFilter {
 public:
  WindowImplBase();
  ~WindowImplBase() override;

  virtual std::wstring GetSkinFolder() = 0;
  virtual std::wstring GetSkinFile() = 0;
  virtual void InitWindow() {}
  virtual LONG GetStyle();  // the current style without WS_CAPTION
  virtual Control* CreateControl(const std::wstring& class_name) { return nullptr; }
  virtual bool OnButtonClick(EventArgs* args);  // "closebtn" closes, "minbtn" minimises

  LRESULT FilterMessage(UINT msg, WPARAM wp, LPARAM lp, bool& handled) override { return 0; }
  LRESULT HandleMessage(UINT msg, WPARAM wp, LPARAM lp) override;

  virtual LRESULT OnClose(UINT msg, WPARAM wp, LPARAM lp, BOOL& handled) { handled = FALSE; return 0; }
  virtual LRESULT OnDestroy(UINT msg, WPARAM wp, LPARAM lp, BOOL& handled) { handled = FALSE; return 0; }
  virtual LRESULT OnNcActivate(UINT msg, WPARAM wp, LPARAM lp, BOOL& handled) { handled = FALSE; return 0; }
  virtual LRESULT OnNcHitTest(UINT msg, WPARAM wp, LPARAM lp, BOOL& handled);
  virtual LRESULT OnNcLButtonDbClick(UINT msg, WPARAM wp, LPARAM lp, BOOL& handled) { handled = TRUE; return 0; }
  virtual LRESULT OnGetMinMaxInfo(UINT msg, WPARAM wp, LPARAM lp, BOOL& handled) { handled = FALSE; return 0; }
  virtual LRESULT OnMouseWheel(UINT msg, WPARAM wp, LPARAM lp, BOOL& handled) { handled = FALSE; return 0; }
  virtual LRESULT OnMouseHover(UINT msg, WPARAM wp, LPARAM lp, BOOL& handled) { handled = FALSE; return 0; }
  virtual LRESULT OnSize(UINT msg, WPARAM wp, LPARAM lp, BOOL& handled) { handled = FALSE; return 0; }
  virtual LRESULT OnChar(UINT msg, WPARAM wp, LPARAM lp, BOOL& handled) { handled = FALSE; return 0; }
  virtual LRESULT OnSysCommand(UINT msg, WPARAM wp, LPARAM lp, BOOL& handled);
  virtual LRESULT OnKeyDown(UINT msg, WPARAM wp, LPARAM lp, BOOL& handled) { handled = FALSE; return 0; }
  virtual LRESULT OnKillFocus(UINT msg, WPARAM wp, LPARAM lp, BOOL& handled) { handled = FALSE; return 0; }
  virtual LRESULT OnSetFocus(UINT msg, WPARAM wp, LPARAM lp, BOOL& handled) { handled = FALSE; return 0; }
  virtual LRESULT OnLButtonDown(UINT msg, WPARAM wp, LPARAM lp, BOOL& handled) { handled = FALSE; return 0; }
  virtual LRESULT OnLButtonUp(UINT msg, WPARAM wp, LPARAM lp, BOOL& handled) { handled = FALSE; return 0; }
  virtual LRESULT OnMouseMove(UINT msg, WPARAM wp, LPARAM lp, BOOL& handled) { handled = FALSE; return 0; }
  virtual LRESULT OnCreate(UINT msg, WPARAM wp, LPARAM lp, BOOL& handled);
  virtual LRESULT OnMessage(UINT msg, WPARAM wp, LPARAM lp, BOOL& handled) { handled = FALSE; return 0; }

  // Activate: restore when minimised, show when hidden, then bring to the front.
  virtual void ActiveWindow();
  virtual void SetTaskbarTitle(const std::wstring& title) { SetText(title); }
  bool build_failed() const { return build_failed_; }

 protected:
  void OnCreated() override;
  bool build_failed_ = false;
};

// Screen and process facilities of the kit.
class Screen {
 public:
  static UiRect GetWorkArea();   // headless: 0,0,1920,1040
  static UiSize GetSize();       // headless: 1920 x 1080
  static void SetSizeForTest(UiSize size, UiRect work_area);
  static const char* BackendName();  // "headless" or "gtk"
  static bool IsComposited();        // a compositor draws translucent windows (headless: true)
  // Tests: the backend of windows made from now on ("headless", or "gtk" when a display
  // answers); false when that backend is not available. No window may be alive.
  static bool UseBackendForTest(const char* name);
};

}  // namespace ui
