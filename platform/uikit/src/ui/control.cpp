#include "ui/control.h"

#include <algorithm>
#include <unordered_map>

#include "ui/box.h"
#include "ui/global_manager.h"
#include "ui/render.h"
#include "ui/window.h"
#include "ui/parse_util.h"
#include "ui/timer_manager.h"
#include "nbase/message_loop.h"

namespace ui {

const char* EventTypeName(EventType type) {
  static const char* names[] = {"none", "all", "keydown", "keyup", "char", "mouseenter",
                                "mouseleave", "mousemove", "mousehover", "buttondown",
                                "buttonup", "doubleclick", "rbuttondown", "wheel", "setfocus",
                                "killfocus", "click", "select", "unselect", "textchange",
                                "return", "scrollchange", "valuechange", "visiblechange",
                                "windowclose"};
  int i = (int)type;
  return i >= 0 && i < (int)(sizeof(names) / sizeof(names[0])) ? names[i] : "?";
}

Control::Control() = default;

Control::~Control() {
  if (window_) window_->ReapObjects(this);
}

void Control::SetWindow(Window* window, Box* parent, bool init) {
  window_ = window;
  parent_ = parent;
  if (init && window_) Init();
}

void Control::Init() {
  if (inited_) return;
  inited_ = true;
  DoInit();
}

// --- attributes: one table, name -> setter. A setter returns false for a bad value.
namespace {
typedef bool (*Setter)(Control*, const std::wstring&);

bool SetLen(const std::wstring& v, int* out) { return ParseLength(v, out); }

}  // namespace

bool Control::SetKnownAttribute(const std::wstring& name, const std::wstring& v) {
  static const std::unordered_map<std::wstring, std::function<bool(Control*, const std::wstring&)>>
      table = {
          {L"name", [](Control* c, const std::wstring& v) { c->name_ = v; return true; }},
          {L"width", [](Control* c, const std::wstring& v) {
             int x; if (!SetLen(v, &x)) return false;
             c->fixed_.cx = x >= 0 ? GlobalManager::ScaleValue(x) : x; return true; }},
          {L"height", [](Control* c, const std::wstring& v) {
             int x; if (!SetLen(v, &x)) return false;
             c->fixed_.cy = x >= 0 ? GlobalManager::ScaleValue(x) : x; return true; }},
          {L"minwidth", [](Control* c, const std::wstring& v) {
             int x; if (!SetLen(v, &x) || x < 0) return false; c->min_.cx = GlobalManager::ScaleValue(x); return true; }},
          {L"minheight", [](Control* c, const std::wstring& v) {
             int x; if (!SetLen(v, &x) || x < 0) return false; c->min_.cy = GlobalManager::ScaleValue(x); return true; }},
          {L"maxwidth", [](Control* c, const std::wstring& v) {
             int x; if (!SetLen(v, &x) || x < 0) return false; c->max_.cx = GlobalManager::ScaleValue(x); return true; }},
          {L"maxheight", [](Control* c, const std::wstring& v) {
             int x; if (!SetLen(v, &x) || x < 0) return false; c->max_.cy = GlobalManager::ScaleValue(x); return true; }},
          {L"margin", [](Control* c, const std::wstring& v) {
             UiRect r; if (!ParseRect(v, &r)) return false; GlobalManager::ScaleRect(r); c->margin_ = r; return true; }},
          {L"pos", [](Control* c, const std::wstring& v) {
             UiRect r; if (!ParseRect(v, &r)) return false; GlobalManager::ScaleRect(r);
             c->float_ = true; c->margin_ = UiRect(r.left, r.top, 0, 0);
             c->fixed_ = UiSize{r.GetWidth(), r.GetHeight()}; return true; }},
          {L"float", [](Control* c, const std::wstring& v) { c->float_ = ParseBool(v); return true; }},
          {L"halign", [](Control* c, const std::wstring& v) {
             if (v == L"left") c->halign_ = kHorAlignLeft;
             else if (v == L"center") c->halign_ = kHorAlignCenter;
             else if (v == L"right") c->halign_ = kHorAlignRight;
             else return false;
             return true; }},
          {L"valign", [](Control* c, const std::wstring& v) {
             if (v == L"top") c->valign_ = kVerAlignTop;
             else if (v == L"center") c->valign_ = kVerAlignCenter;
             else if (v == L"bottom") c->valign_ = kVerAlignBottom;
             else return false;
             return true; }},
          {L"visible", [](Control* c, const std::wstring& v) { c->SetVisible(ParseBool(v)); return true; }},
          {L"fadevisible", [](Control* c, const std::wstring& v) { c->SetVisible(ParseBool(v)); return true; }},
          {L"enabled", [](Control* c, const std::wstring& v) { c->SetEnabled(ParseBool(v)); return true; }},
          {L"mouse", [](Control* c, const std::wstring& v) { c->mouse_enabled_ = ParseBool(v); return true; }},
          {L"keyboard", [](Control* c, const std::wstring& v) { c->keyboard_enabled_ = ParseBool(v); return true; }},
          {L"nofocus", [](Control* c, const std::wstring& v) { c->no_focus_ = ParseBool(v); return true; }},
          {L"bkcolor", [](Control* c, const std::wstring& v) { c->bkcolor_ = v; return true; }},
          {L"bkimage", [](Control* c, const std::wstring& v) { c->bkimage_ = v; return true; }},
          {L"normalimage", [](Control* c, const std::wstring& v) { c->state_images_[kControlStateNormal] = v; return true; }},
          {L"hotimage", [](Control* c, const std::wstring& v) { c->state_images_[kControlStateHot] = v; return true; }},
          {L"pushedimage", [](Control* c, const std::wstring& v) { c->state_images_[kControlStatePushed] = v; return true; }},
          {L"disabledimage", [](Control* c, const std::wstring& v) { c->state_images_[kControlStateDisabled] = v; return true; }},
          {L"forenormalimage", [](Control* c, const std::wstring& v) { c->fore_images_[kControlStateNormal] = v; return true; }},
          {L"forehotimage", [](Control* c, const std::wstring& v) { c->fore_images_[kControlStateHot] = v; return true; }},
          {L"forepushedimage", [](Control* c, const std::wstring& v) { c->fore_images_[kControlStatePushed] = v; return true; }},
          {L"foredisabledimage", [](Control* c, const std::wstring& v) { c->fore_images_[kControlStateDisabled] = v; return true; }},
          {L"normalcolor", [](Control* c, const std::wstring& v) { c->state_colors_[kControlStateNormal] = v; return true; }},
          {L"hotcolor", [](Control* c, const std::wstring& v) { c->state_colors_[kControlStateHot] = v; return true; }},
          {L"pushedcolor", [](Control* c, const std::wstring& v) { c->state_colors_[kControlStatePushed] = v; return true; }},
          {L"disabledcolor", [](Control* c, const std::wstring& v) { c->state_colors_[kControlStateDisabled] = v; return true; }},
          {L"bordersize", [](Control* c, const std::wstring& v) {
             int x; if (!SetLen(v, &x) || x < 0) return false; c->border_size_ = GlobalManager::ScaleValue(x); return true; }},
          {L"bordercolor", [](Control* c, const std::wstring& v) { c->border_color_ = v; return true; }},
          {L"borderround", [](Control* c, const std::wstring& v) {
             UiSize s; if (!ParseSize(v, &s)) return false;
             c->border_round_ = UiSize{GlobalManager::ScaleValue(s.cx), GlobalManager::ScaleValue(s.cy)}; return true; }},
          {L"tooltiptext", [](Control* c, const std::wstring& v) { c->tooltip_ = v; return true; }},
          {L"tooltiptextid", [](Control* c, const std::wstring& v) { c->tooltip_ = GlobalManager::GetString(v); return true; }},
          {L"cursortype", [](Control* c, const std::wstring& v) { c->cursor_ = v; return true; }},
          {L"dataid", [](Control* c, const std::wstring& v) { c->data_id_ = v; return true; }},
          {L"alpha", [](Control* c, const std::wstring& v) {
             int x; if (!SetLen(v, &x) || x > 255) return false; c->alpha_ = x; return true; }},
          {L"hotalpha", [](Control* c, const std::wstring& v) {
             int x; if (!SetLen(v, &x) || x > 255) return false; c->hot_alpha_ = x; return true; }},
          {L"state", [](Control* c, const std::wstring& v) {
             if (v == L"normal") c->state_ = kControlStateNormal;
             else if (v == L"hot") c->state_ = kControlStateHot;
             else if (v == L"pushed") c->state_ = kControlStatePushed;
             else if (v == L"disabled") c->SetEnabled(false);
             else return false;
             c->held_pushed_ = c->state_ == kControlStatePushed;
             return true; }},
      };
  auto it = table.find(name);
  if (it == table.end()) return false;
  if (!it->second(this, v)) {
    GlobalManager::LogOnce(L"ui: bad value '" + v + L"' of attribute '" + name + L"' on " +
                           GetType() + L" '" + name_ + L"'");
  }
  return true;
}

void Control::SetAttribute(const std::wstring& name, const std::wstring& value) {
  attributes_[name] = value;
  if (!SetKnownAttribute(name, value)) {
    // Kept (GetAttribute gives it back) and logged once per attribute name and class.
    GlobalManager::LogOnce(L"ui: unknown attribute '" + name + L"' on " + GetType());
  }
  Arrange();
  Invalidate();
}

std::wstring Control::GetAttribute(const std::wstring& name) const {
  auto it = attributes_.find(name);
  return it == attributes_.end() ? std::wstring() : it->second;
}

void Control::SetClass(const std::wstring& cls) {
  class_ = cls;
  size_t i = 0;
  while (i < cls.size()) {
    size_t end = cls.find(L' ', i);
    if (end == std::wstring::npos) end = cls.size();
    if (end > i) ApplyAttributeList(GlobalManager::GetClassAttributes(cls.substr(i, end - i)));
    i = end + 1;
  }
}

void Control::ApplyAttributeList(const std::wstring& list) {
  // name="value" pairs; quotes may be " or '. Blanks around '=' are allowed.
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && iswspace(list[i])) ++i;
    size_t eq = list.find(L'=', i);
    if (eq == std::wstring::npos) break;
    std::wstring name = list.substr(i, eq - i);
    while (!name.empty() && iswspace(name.back())) name.pop_back();
    size_t q = eq + 1;
    while (q < list.size() && iswspace(list[q])) ++q;
    if (q >= list.size()) break;
    wchar_t quote = list[q];
    if (quote != L'"' && quote != L'\'') break;
    size_t end = list.find(quote, q + 1);
    if (end == std::wstring::npos) break;
    SetAttribute(name, list.substr(q + 1, end - q - 1));
    i = end + 1;
  }
}

// --- state
void Control::SetVisible(bool visible) {
  if (visible_ == visible) return;
  bool was = IsVisible();
  visible_ = visible;
  if (!IsVisible() && window_ && was) {
    if (window_->GetFocus() == this) window_->KillFocus();
  }
  if (parent_) parent_->Arrange();
  else Arrange();
  Invalidate();
  if (was != IsVisible()) FireEvent(kEventVisibleChange);
}

void Control::SetInternVisible(bool visible) { internal_visible_ = visible; }

void Control::SetEnabled(bool enabled) {
  if (enabled_ == enabled) return;
  enabled_ = enabled;
  state_ = enabled ? kControlStateNormal : kControlStateDisabled;
  held_pushed_ = false;
  Invalidate();
}

bool Control::IsFocused() const { return window_ && window_->GetFocus() == this; }

void Control::SetFocus() {
  if (window_ && !no_focus_) window_->SetFocus(this);
}

void Control::SetState(ControlStateType state) {
  held_pushed_ = state == kControlStatePushed;
  if (state_ == state) return;
  state_ = state;
  Invalidate();
}

void Control::SetInputState(ControlStateType state) {
  if (held_pushed_) state = kControlStatePushed;
  if (state_ == state) return;
  state_ = state;
  Invalidate();
}

// --- geometry
void Control::SetPos(UiRect rc) {
  if (rc.right < rc.left) rc.right = rc.left;
  if (rc.bottom < rc.top) rc.bottom = rc.top;
  rect_ = rc;
}

void Control::SetFixedWidth(int cx, bool arrange) {
  if (cx >= 0) cx = GlobalManager::ScaleValue(cx);
  fixed_.cx = cx;
  if (arrange) Arrange();
}

void Control::SetFixedHeight(int cy) {
  if (cy >= 0) cy = GlobalManager::ScaleValue(cy);
  fixed_.cy = cy;
  Arrange();
}

UiSize Control::EstimateSize(UiSize available) {
  UiSize sz = fixed_;
  if (sz.cx == DUI_LENGTH_AUTO || sz.cy == DUI_LENGTH_AUTO) {
    UiSize content = EstimateContent(available);
    if (sz.cx == DUI_LENGTH_AUTO) sz.cx = content.cx;
    if (sz.cy == DUI_LENGTH_AUTO) sz.cy = content.cy;
  }
  return sz;
}

void Control::Arrange() {
  if (window_) window_->Arrange();
}

void Control::Invalidate() {
  if (window_) window_->Invalidate(rect_);
}

Control* Control::FindControlAt(UiPoint pt) {
  if (!IsVisible() || !rect_.IsPointIn(pt)) return nullptr;
  return this;
}

Control* Control::FindSubControl(const std::wstring& name) {
  return name_ == name ? this : nullptr;
}

const std::any* Control::GetValue(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

// --- events
bool Control::FireEventArgs(EventArgs& args) {
  if (!args.pSender) args.pSender = this;
  auto weak = GetWeakFlag();
  auto run = [&](EventMap& map, EventType type) -> bool {
    auto it = map.find(type);
    if (it == map.end()) return true;
    std::vector<EventCallback> copy = it->second;  // handlers may attach others
    for (auto& cb : copy) {
      if (!cb(&args)) return false;
      if (weak.expired()) return false;
    }
    return true;
  };
  if (!run(events_, args.Type)) return false;
  if (!run(events_, kEventAll)) return false;
  for (Box* p = parent_; p; p = p->parent_) {
    auto pweak = p->GetWeakFlag();
    if (!run(p->bubbled_, args.Type)) return false;
    if (!run(p->bubbled_, kEventAll)) return false;
    if (pweak.expired() || weak.expired()) return false;
  }
  return true;
}

bool Control::FireEvent(EventType type, WPARAM wp, LPARAM lp) {
  EventArgs args;
  args.Type = type;
  args.pSender = this;
  args.wParam = wp;
  args.lParam = lp;
  return FireEventArgs(args);
}

bool Control::Activate() {
  if (!IsVisible() || !IsEnabled()) return false;
  FireEvent(kEventClick);
  return true;
}

bool Control::MouseEnter(EventArgs&) {
  if (IsEnabled() && state_ == kControlStateNormal) SetInputState(kControlStateHot);
  return true;
}

bool Control::MouseLeave(EventArgs&) {
  if (IsEnabled()) SetInputState(kControlStateNormal);
  return true;
}

bool Control::ButtonDown(EventArgs&) {
  if (IsEnabled()) SetInputState(kControlStatePushed);
  return true;
}

bool Control::ButtonUp(EventArgs& args) {
  if (!IsEnabled()) return true;
  bool inside = rect_.IsPointIn(args.ptMouse);
  SetInputState(inside ? kControlStateHot : kControlStateNormal);
  if (inside) Activate();
  return true;
}

void Control::HandleMessage(EventArgs& args) {
  switch (args.Type) {
    case kEventMouseEnter: MouseEnter(args); break;
    case kEventMouseLeave: MouseLeave(args); break;
    case kEventMouseButtonDown: ButtonDown(args); break;
    case kEventMouseButtonUp: ButtonUp(args); break;
    case kEventMouseWheel:
      if (parent_) {
        args.pSender = parent_;
        parent_->HandleMessageTemplate(args);
      }
      break;
    default: break;
  }
}

void Control::HandleMessageTemplate(EventArgs& args) {
  if (!args.pSender) args.pSender = this;
  if (!IsEnabled() && args.Type != kEventKillFocus && args.Type != kEventMouseLeave) return;
  auto weak = GetWeakFlag();
  EventType t = args.Type;
  // Click-like input: handlers first may veto, then the control reacts (as the kit does).
  if (t == kEventMouseButtonUp || t == kEventMouseEnter || t == kEventMouseLeave ||
      t == kEventMouseButtonDown) {
    EventArgs copy = args;
    copy.pSender = this;
    if (!FireEventArgs(copy) || weak.expired()) return;
    HandleMessage(args);
    return;
  }
  HandleMessage(args);
  if (weak.expired()) return;
  if (t == kEventMouseWheel) return;  // handed to the parent above
  EventArgs copy = args;
  copy.pSender = this;
  FireEventArgs(copy);
}

// --- look
UiColor Control::ColorValue(const std::wstring& name) const {
  return name.empty() ? 0 : GlobalManager::GetColor(name);
}

UiColor Control::GetBkColorValue() const { return ColorValue(bkcolor_); }

void Control::SetStateImage(ControlStateType s, const std::wstring& image) {
  state_images_[s] = image;
  Invalidate();
}

void Control::SetForeStateImage(ControlStateType s, const std::wstring& image) {
  fore_images_[s] = image;
  Invalidate();
}

void Control::Paint(Canvas& canvas, const UiRect& dirty) {
  UiRect inter = rect_;
  if (!inter.Intersect(dirty)) return;
  bool round = border_round_.cx > 0 || border_round_.cy > 0;
  if (round) canvas.PushClipRound(rect_, border_round_);
  bool fade = alpha_ < 255;
  if (fade) canvas.PushAlpha();
  PaintBkColor(canvas);
  PaintBkImage(canvas);
  PaintStatusColor(canvas);
  PaintStatusImage(canvas);
  PaintText(canvas);
  PaintBorder(canvas);
  if (fade) canvas.PopAlpha(alpha_);
  if (round) canvas.PopClip();
}

void Control::PaintBkColor(Canvas& canvas) {
  if (bkcolor_.empty()) return;
  canvas.FillRect(rect_, GetBkColorValue());
}

void Control::PaintBkImage(Canvas& canvas) {
  if (bkimage_.empty()) return;
  if (!DrawImage(canvas, bkimage_) || gif_playing_) return;
  ImageAttribute attr;
  if (!attr.Parse(bkimage_)) return;
  auto img = GlobalManager::GetImage(attr.file, ImageFolder());
  if (!img || img->frames.size() < 2 || !nbase::MessageLoop::current()) return;
  // An animated picture: step through its frames on the UI loop's clock while the control lives.
  gif_playing_ = true;
  int delay = img->delays_ms.empty() || img->delays_ms[0] <= 0 ? 100 : img->delays_ms[0];
  int count = (int)img->frames.size();
  TimerManager::GetInstance()->AddCancelableTimer(
      gif_flag_.GetWeakFlag(), [this, count] {
        gif_frame_ = (gif_frame_ + 1) % count;
        Invalidate();
      },
      delay, TimerManager::kRepeatForever);
}

void Control::PaintStatusColor(Canvas& canvas) {
  ControlStateType s = IsEnabled() ? state_ : kControlStateDisabled;
  if (s == kControlStateHot && hot_alpha_ > 0 && !state_colors_[kControlStateHot].empty()) {
    UiColor c = ColorValue(state_colors_[kControlStateHot]);
    c = (c & 0x00FFFFFF) | ((uint32_t)((((c >> 24) & 0xFF) * hot_alpha_) / 255) << 24);
    canvas.FillRect(rect_, c);
    return;
  }
  if (!state_colors_[s].empty()) canvas.FillRect(rect_, ColorValue(state_colors_[s]));
  else if (s != kControlStateNormal && !state_colors_[kControlStateNormal].empty())
    canvas.FillRect(rect_, ColorValue(state_colors_[kControlStateNormal]));
}

void Control::PaintStatusImage(Canvas& canvas) {
  ControlStateType s = IsEnabled() ? state_ : kControlStateDisabled;
  const std::wstring& img = !state_images_[s].empty() ? state_images_[s] : state_images_[kControlStateNormal];
  if (!img.empty()) DrawImage(canvas, img);
  const std::wstring& fore = !fore_images_[s].empty() ? fore_images_[s] : fore_images_[kControlStateNormal];
  if (!fore.empty()) DrawImage(canvas, fore);
}

void Control::PaintBorder(Canvas& canvas) {
  if (border_size_ <= 0 || border_color_.empty()) return;
  UiColor c = ColorValue(border_color_);
  if (border_round_.cx > 0 || border_round_.cy > 0)
    canvas.DrawRoundRect(rect_, border_round_, border_size_, c);
  else
    canvas.DrawRect(rect_, border_size_, c);
}

std::wstring Control::ImageFolder() const {
  return window_ ? window_->GetSkinFolderForImages() : std::wstring();
}

bool Control::DrawImage(Canvas& canvas, const std::wstring& image_text, const std::wstring& modify) {
  ImageAttribute attr;
  if (!attr.Parse(image_text)) {
    GlobalManager::LogOnce(L"ui: bad image text '" + image_text + L"'");
    return false;
  }
  if (!modify.empty()) {
    ImageAttribute m;
    if (m.Parse(L"file='' " + modify)) {
      if (m.has_dest) { attr.dest = m.dest; attr.has_dest = true; }
      if (m.has_source) { attr.source = m.source; attr.has_source = true; }
    }
  }
  auto img = GlobalManager::GetImage(attr.file, ImageFolder());
  if (!img) return false;
  UiRect src = attr.has_source ? attr.source : UiRect(0, 0, img->width, img->height);
  if (src.right > img->width) src.right = img->width;
  if (src.bottom > img->height) src.bottom = img->height;
  UiRect dst = rect_;
  if (attr.has_dest) {
    UiRect d = attr.dest;
    GlobalManager::ScaleRect(d);
    dst = UiRect(rect_.left + d.left, rect_.top + d.top, rect_.left + d.right, rect_.top + d.bottom);
  }
  int frame = img->frames.size() > 1 ? gif_frame_ % (int)img->frames.size() : 0;
  canvas.DrawImage(*img, frame, src, dst, attr.corner, attr.fade);
  return true;
}

}  // namespace ui
