// Control: the node of a window's control tree, and the events controls raise.
//
// A window (ui::Window) owns one root control; every Box owns its children. A control has a
// name (FindControl looks it up, first match in tree order), a class, a position set by its
// parent's layout, a state (normal, hot, pushed, disabled) and attributes that skins set by name
// (SetAttribute; see the attribute table in control.cpp). Painting is one pass from the root:
// background colour, background image, state image, text, foreground state image, border.
//
// Events: input reaches the control under the pointer (or the focused one for keys) as an
// EventArgs; the control's own handlers for that event type run first, then its kEventAll
// handlers, then the bubbled handlers of each ancestor (AttachBubbledEvent). A handler that
// returns false stops the chain.
//
// Thread-safety: UI thread only. Controls derive SupportWeakCallback: timers and posted tasks
// bound to a control die with it.
#pragma once
#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "nbase/callback.h"
#include "ui/ui_types.h"

namespace ui {

class Box;
class Window;
class Control;
class Canvas;

enum EventType {
  kEventNone = 0,
  kEventAll,
  kEventKeyDown,
  kEventKeyUp,
  kEventChar,
  kEventMouseEnter,
  kEventMouseLeave,
  kEventMouseMove,
  kEventMouseHover,
  kEventMouseButtonDown,
  kEventMouseButtonUp,
  kEventMouseDoubleClick,
  kEventMouseRightButtonDown,
  kEventMouseWheel,
  kEventSetFocus,
  kEventKillFocus,
  kEventClick,
  kEventSelect,
  kEventUnSelect,
  kEventTextChange,
  kEventReturn,
  kEventScrollChange,
  kEventValueChange,
  kEventVisibleChange,
  kEventWindowClose,
  kEventLast,
};

const char* EventTypeName(EventType type);  // "click", "select" ... (logs and the driver)

struct EventArgs {
  EventType Type = kEventNone;
  Control* pSender = nullptr;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  UiPoint ptMouse;
  wchar_t chKey = 0;
  int wheelDelta = 0;
};

typedef std::function<bool(EventArgs*)> EventCallback;
typedef std::map<EventType, std::vector<EventCallback>> EventMap;

// What a control gets as a state image set ("normalimage", "hotimage" ...).
struct StateImages {
  std::wstring image[4];
  std::wstring& operator[](ControlStateType s) { return image[s]; }
  const std::wstring& operator[](ControlStateType s) const { return image[s]; }
};

class Control : public nbase::SupportWeakCallback {
 public:
  Control();
  ~Control() override;
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // --- identity
  virtual std::wstring GetType() const { return L"Control"; }
  const std::wstring& GetName() const { return name_; }
  void SetName(const std::wstring& name) { name_ = name; }
  const std::wstring& GetClass() const { return class_; }
  // Applies the global classes' attributes ("a b": each in turn) and keeps the name.
  void SetClass(const std::wstring& cls);
  Window* GetWindow() const { return window_; }
  Box* GetParent() const { return parent_; }
  virtual void SetWindow(Window* window, Box* parent, bool init = true);
  virtual void Init();  // once attached to a window: DoInit
  virtual void DoInit() {}
  bool IsInited() const { return inited_; }

  // --- attributes (skins and code)
  virtual void SetAttribute(const std::wstring& name, const std::wstring& value);
  // The value a skin gave (also for names the kit does not know); empty when never set.
  std::wstring GetAttribute(const std::wstring& name) const;
  void ApplyAttributeList(const std::wstring& list);  // name="value" name2="value2"
  void RememberAttribute(const std::wstring& n, const std::wstring& v) { attributes_[n] = v; }

  // --- visibility and state
  virtual bool IsVisible() const { return visible_ && internal_visible_; }
  bool IsVisibleSelf() const { return visible_; }
  virtual void SetVisible(bool visible);
  virtual void SetInternVisible(bool visible);
  void SetFadeVisible(bool visible) { SetVisible(visible); }  // no fade animation here
  bool IsEnabled() const { return enabled_; }
  virtual void SetEnabled(bool enabled);
  bool IsMouseEnabled() const { return mouse_enabled_; }
  void SetMouseEnabled(bool e) { mouse_enabled_ = e; }
  bool IsKeyboardEnabled() const { return keyboard_enabled_; }
  void SetKeyboardEnabled(bool e) { keyboard_enabled_ = e; }
  bool IsMouseFocused() const { return mouse_focused_; }
  void SetMouseFocused(bool f) { mouse_focused_ = f; }
  bool IsFocused() const;
  void SetFocus();
  ControlStateType GetState() const { return state_; }
  // The program's (or the skin's) state: a pushed state set here stays through hover, press and
  // release until the program sets another state; input changes only the states it made itself.
  void SetState(ControlStateType state);
  virtual bool IsFloat() const { return float_; }
  void SetFloat(bool f) { float_ = f; }
  int GetAlpha() const { return alpha_; }
  void SetAlpha(int a) { alpha_ = a; Invalidate(); }
  int GetHotAlpha() const { return hot_alpha_; }
  void SetHotAlpha(int a) { hot_alpha_ = a; Invalidate(); }

  // --- geometry
  const UiRect& GetPos() const { return rect_; }
  virtual void SetPos(UiRect rc);
  int GetFixedWidth() const { return fixed_.cx; }
  int GetFixedHeight() const { return fixed_.cy; }
  void SetFixedWidth(int cx, bool arrange = true);
  void SetFixedHeight(int cy);
  int GetMinWidth() const { return min_.cx; }
  int GetMinHeight() const { return min_.cy; }
  int GetMaxWidth() const { return max_.cx; }
  int GetMaxHeight() const { return max_.cy; }
  void SetMinWidth(int v) { min_.cx = v; Arrange(); }
  void SetMinHeight(int v) { min_.cy = v; Arrange(); }
  void SetMaxWidth(int v) { max_.cx = v; Arrange(); }
  void SetMaxHeight(int v) { max_.cy = v; Arrange(); }
  const UiRect& GetMargin() const { return margin_; }
  void SetMargin(UiRect m) { margin_ = m; Arrange(); }
  HorAlignType GetHorAlignType() const { return halign_; }
  VerAlignType GetVerAlignType() const { return valign_; }
  // Size this control wants inside `available` (auto lengths measured from the content).
  virtual UiSize EstimateSize(UiSize available);
  // Content size for "auto" lengths (text, image); default 0 x 0.
  virtual UiSize EstimateContent(UiSize available) { return UiSize{}; }
  void Arrange();       // the parent lays out again (size changed)
  void Invalidate();    // needs repainting
  virtual void SetNeedRelayout() { Arrange(); }

  // --- hit testing and lookup
  virtual Control* FindControlAt(UiPoint pt);  // deepest visible, mouse-enabled control
  virtual Control* FindSubControl(const std::wstring& name);  // first in tree order (incl. self)
  virtual void ForEach(const std::function<void(Control*)>& fn) { fn(this); }

  // --- events
  void AttachEvent(EventType type, const EventCallback& cb) { events_[type].push_back(cb); }
  void AttachBubbledEvent(EventType type, const EventCallback& cb) { bubbled_[type].push_back(cb); }
  void DetachEvent(EventType type) { events_.erase(type); }
  void AttachAllEvents(const EventCallback& cb) { AttachEvent(kEventAll, cb); }
  void AttachClick(const EventCallback& cb) { AttachEvent(kEventClick, cb); }
  void AttachSelect(const EventCallback& cb) { AttachEvent(kEventSelect, cb); }
  void AttachUnSelect(const EventCallback& cb) { AttachEvent(kEventUnSelect, cb); }
  void AttachSetFocus(const EventCallback& cb) { AttachEvent(kEventSetFocus, cb); }
  void AttachKillFocus(const EventCallback& cb) { AttachEvent(kEventKillFocus, cb); }
  void AttachTextChange(const EventCallback& cb) { AttachEvent(kEventTextChange, cb); }
  void AttachMouseEnter(const EventCallback& cb) { AttachEvent(kEventMouseEnter, cb); }
  void AttachMouseLeave(const EventCallback& cb) { AttachEvent(kEventMouseLeave, cb); }
  void AttachButtonDown(const EventCallback& cb) { AttachEvent(kEventMouseButtonDown, cb); }
  void AttachButtonUp(const EventCallback& cb) { AttachEvent(kEventMouseButtonUp, cb); }
  void AttachDoubleClick(const EventCallback& cb) { AttachEvent(kEventMouseDoubleClick, cb); }
  void AttachScrollChange(const EventCallback& cb) { AttachEvent(kEventScrollChange, cb); }
  // Input from the window: the control's own reaction, then the handler chain.
  virtual void HandleMessageTemplate(EventArgs& args);
  // Raises `type` from this control through the handler chain (no own reaction). Returns false
  // when a handler stopped the chain.
  bool FireEvent(EventType type, WPARAM wp = 0, LPARAM lp = 0);
  bool FireEventArgs(EventArgs& args);
  virtual bool Activate();  // the click: fires kEventClick when enabled and visible

  // Mouse hooks that subclasses override (return value: handled).
  virtual bool MouseEnter(EventArgs& args);
  virtual bool MouseLeave(EventArgs& args);
  virtual bool ButtonDown(EventArgs& args);
  virtual bool ButtonUp(EventArgs& args);
  virtual void HandleMessage(EventArgs& args);

  // --- look
  UiColor GetBkColorValue() const;
  void SetBkColor(const std::wstring& color) { bkcolor_ = color; Invalidate(); }
  const std::wstring& GetBkColor() const { return bkcolor_; }
  void SetBkImage(const std::wstring& image) { bkimage_ = image; Invalidate(); }
  const std::wstring& GetBkImage() const { return bkimage_; }
  const std::wstring& GetStateImage(ControlStateType s) const { return state_images_[s]; }
  void SetStateImage(ControlStateType s, const std::wstring& image);
  const std::wstring& GetForeStateImage(ControlStateType s) const { return fore_images_[s]; }
  void SetForeStateImage(ControlStateType s, const std::wstring& image);
  void SetStateColor(ControlStateType s, const std::wstring& color) { state_colors_[s] = color; Invalidate(); }
  void SetBorderSize(int s) { border_size_ = s; Invalidate(); }
  void SetBorderColor(const std::wstring& c) { border_color_ = c; Invalidate(); }
  void SetBorderRound(UiSize r) { border_round_ = r; Invalidate(); }
  UiSize GetBorderRound() const { return border_round_; }

  // --- tooltip, cursor, user data
  const std::wstring& GetToolTipText() const { return tooltip_; }
  void SetToolTipText(const std::wstring& t) { tooltip_ = t; }
  const std::wstring& GetCursorType() const { return cursor_; }
  const std::wstring& GetUTF8DataID() const { return data_id_; }
  void SetDataID(const std::wstring& id) { data_id_ = id; }
  void SetUserDataBase(std::any data) { user_data_ = std::move(data); }
  const std::any& GetUserDataBase() const { return user_data_; }
  // Named values of any type a window keeps on a control.
  void SetValue(const std::string& key, std::any value) { values_[key] = std::move(value); }
  const std::any* GetValue(const std::string& key) const;

  // --- painting
  virtual void Paint(Canvas& canvas, const UiRect& dirty);
  virtual void PaintBkColor(Canvas& canvas);
  virtual void PaintBkImage(Canvas& canvas);
  virtual void PaintStatusColor(Canvas& canvas);
  virtual void PaintStatusImage(Canvas& canvas);
  virtual void PaintText(Canvas& canvas) {}
  virtual void PaintBorder(Canvas& canvas);
  // Draws an image text ("file='x' source='..' dest='..' corner='..' fade='..'" or a plain file)
  // into this control's rectangle. False when the picture could not be loaded (logged once).
  bool DrawImage(Canvas& canvas, const std::wstring& image_text, const std::wstring& modify = L"");
  // The skin folder of the control's window, where its image texts' pictures are looked up first.
  std::wstring ImageFolder() const;
  // A control whose picture is made outside the kit's drawing (a web view's page) brings that
  // picture up to date, then runs `done` on the UI thread, once; the kit's own controls run it
  // at once. Window::SnapshotWhenReady asks every visible control before writing a picture.
  virtual void UpdatePicture(std::function<void()> done) { done(); }

  // Called by the window when its timers tick; Gif animations and similar use it.
  virtual void OnWindowDestroying() {}

 protected:
  friend class Box;
  friend class Window;
  bool SetKnownAttribute(const std::wstring& name, const std::wstring& value);
  // A state change made by input (hover, press, release, focus loss): keeps a held pushed state.
  void SetInputState(ControlStateType state);
  UiColor ColorValue(const std::wstring& name) const;

  std::wstring name_, class_;
  Window* window_ = nullptr;
  Box* parent_ = nullptr;
  bool inited_ = false;
  bool visible_ = true;
  bool internal_visible_ = true;
  bool enabled_ = true;
  bool mouse_enabled_ = true;
  bool keyboard_enabled_ = true;
  bool mouse_focused_ = false;
  bool no_focus_ = false;
  bool float_ = false;
  ControlStateType state_ = kControlStateNormal;
  bool held_pushed_ = false;  // the pushed state came from SetState or the skin, not from a press
  int alpha_ = 255;
  int hot_alpha_ = 0;
  UiRect rect_;
  UiSize fixed_{DUI_LENGTH_STRETCH, DUI_LENGTH_STRETCH};
  UiSize min_{0, 0};
  UiSize max_{9999999, 9999999};
  UiRect margin_;
  HorAlignType halign_ = kHorAlignLeft;
  VerAlignType valign_ = kVerAlignTop;
  std::wstring bkcolor_, bkimage_, border_color_;
  StateImages state_images_, fore_images_;
  std::wstring state_colors_[4];
  int border_size_ = 0;
  UiSize border_round_{0, 0};
  std::wstring tooltip_, cursor_, data_id_;
  std::any user_data_;
  std::map<std::string, std::any> values_;
  std::map<std::wstring, std::wstring> attributes_;
  EventMap events_, bubbled_;
  nbase::WeakCallbackFlag gif_flag_;  // the running GIF animation of the background picture
  bool gif_playing_ = false;
  int gif_frame_ = 0;

 public:
  int GetGifFrame() const { return gif_frame_; }
  bool IsGifPlaying() const { return gif_playing_; }
};

}  // namespace ui
