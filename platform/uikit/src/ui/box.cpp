#include "ui/box.h"

#include <algorithm>

#include "ui/controls.h"
#include "ui/global_manager.h"
#include "ui/parse_util.h"
#include "ui/render.h"
#include "ui/window.h"

namespace ui {

namespace {

int Clamp(int v, int lo, int hi) { return std::max(lo, std::min(v, hi)); }

bool TakesRoom(Control* c) { return c->IsVisibleSelf() && !c->IsFloat(); }

// Width of a child inside a `avail`-wide slot (less its margins), from its estimate.
int ResolveWidth(Control* c, int est, int avail) {
  const UiRect& m = c->GetMargin();
  int w = est;
  if (w == DUI_LENGTH_STRETCH || w < 0) w = avail - m.left - m.right;
  return Clamp(w, c->GetMinWidth(), std::max(c->GetMinWidth(), c->GetMaxWidth()));
}

int ResolveHeight(Control* c, int est, int avail) {
  const UiRect& m = c->GetMargin();
  int h = est;
  if (h == DUI_LENGTH_STRETCH || h < 0) h = avail - m.top - m.bottom;
  return Clamp(h, c->GetMinHeight(), std::max(c->GetMinHeight(), c->GetMaxHeight()));
}

int AlignX(Control* c, const UiRect& rc, int w) {
  const UiRect& m = c->GetMargin();
  switch (c->GetHorAlignType()) {
    case kHorAlignCenter: return rc.left + m.left + (rc.GetWidth() - m.left - m.right - w) / 2;
    case kHorAlignRight: return rc.right - m.right - w;
    default: return rc.left + m.left;
  }
}

int AlignY(Control* c, const UiRect& rc, int h) {
  const UiRect& m = c->GetMargin();
  switch (c->GetVerAlignType()) {
    case kVerAlignCenter: return rc.top + m.top + (rc.GetHeight() - m.top - m.bottom - h) / 2;
    case kVerAlignBottom: return rc.bottom - m.bottom - h;
    default: return rc.top + m.top;
  }
}

}  // namespace

// ---------------------------------------------------------------- Layout (box)

bool Layout::SetAttribute(const std::wstring& name, const std::wstring& value) {
  if (name == L"padding") {
    UiRect r;
    if (!ParseRect(value, &r)) {
      GlobalManager::LogOnce(L"ui: bad value '" + value + L"' of attribute 'padding'");
      return true;
    }
    GlobalManager::ScaleRect(r);
    padding_ = r;
    return true;
  }
  if (name == L"childmargin") {
    int v;
    if (!ParseLength(value, &v)) {
      GlobalManager::LogOnce(L"ui: bad value '" + value + L"' of attribute 'childmargin'");
      return true;
    }
    child_margin_ = GlobalManager::ScaleValue(v);
    return true;
  }
  return false;
}

void Layout::SetFloatPos(Control* c, const UiRect& container) {
  UiSize est = c->EstimateSize(UiSize{container.GetWidth(), container.GetHeight()});
  const UiRect& m = c->GetMargin();
  int w = est.cx < 0 ? container.GetWidth() - m.left - m.right : est.cx;
  int h = est.cy < 0 ? container.GetHeight() - m.top - m.bottom : est.cy;
  w = Clamp(w, c->GetMinWidth(), std::max(c->GetMinWidth(), c->GetMaxWidth()));
  h = Clamp(h, c->GetMinHeight(), std::max(c->GetMinHeight(), c->GetMaxHeight()));
  int x = AlignX(c, container, w);
  int y = AlignY(c, container, h);
  c->SetPos(UiRect(x, y, x + w, y + h));
}

UiSize Layout::ArrangeChild(const std::vector<Control*>& items, UiRect rc) {
  UiSize need{0, 0};
  for (Control* c : items) {
    if (!c->IsVisibleSelf()) continue;
    if (c->IsFloat()) {
      SetFloatPos(c, rc);
      continue;
    }
    UiSize est = c->EstimateSize(UiSize{rc.GetWidth(), rc.GetHeight()});
    int w = ResolveWidth(c, est.cx, rc.GetWidth());
    int h = ResolveHeight(c, est.cy, rc.GetHeight());
    int x = AlignX(c, rc, w), y = AlignY(c, rc, h);
    c->SetPos(UiRect(x, y, x + w, y + h));
    const UiRect& m = c->GetMargin();
    need.cx = std::max(need.cx, w + m.left + m.right);
    need.cy = std::max(need.cy, h + m.top + m.bottom);
  }
  return need;
}

UiSize Layout::AjustSizeByChild(const std::vector<Control*>& items, UiSize available) {
  UiSize need{0, 0};
  for (Control* c : items) {
    if (!TakesRoom(c)) continue;
    UiSize est = c->EstimateSize(available);
    const UiRect& m = c->GetMargin();
    need.cx = std::max(need.cx, std::max(est.cx, c->GetMinWidth()) + m.left + m.right);
    need.cy = std::max(need.cy, std::max(est.cy, c->GetMinHeight()) + m.top + m.bottom);
  }
  need.cx += padding_.left + padding_.right;
  need.cy += padding_.top + padding_.bottom;
  return need;
}

// ---------------------------------------------------------------- VLayout / HLayout

bool VLayout::SetAttribute(const std::wstring& name, const std::wstring& value) {
  return Layout::SetAttribute(name, value);
}

bool HLayout::SetAttribute(const std::wstring& name, const std::wstring& value) {
  return Layout::SetAttribute(name, value);
}

namespace {

// One pass for both directions: `vertical` picks the main axis.
UiSize ArrangeLine(const std::vector<Control*>& items, UiRect rc, int child_margin, bool vertical) {
  struct Slot { Control* c; UiSize est; int main = 0; bool stretch = false; };
  std::vector<Slot> slots;
  int fixed_total = 0, stretch_count = 0, margins_total = 0;
  int main_avail = vertical ? rc.GetHeight() : rc.GetWidth();
  int cross_avail = vertical ? rc.GetWidth() : rc.GetHeight();
  for (Control* c : items) {
    if (!c->IsVisibleSelf()) continue;
    if (c->IsFloat()) {
      Layout::SetFloatPos(c, rc);
      continue;
    }
    Slot s{c, c->EstimateSize(vertical ? UiSize{cross_avail, main_avail} : UiSize{main_avail, cross_avail})};
    const UiRect& m = c->GetMargin();
    margins_total += vertical ? m.top + m.bottom : m.left + m.right;
    int main_est = vertical ? s.est.cy : s.est.cx;
    if (main_est == DUI_LENGTH_STRETCH || main_est < 0) {
      s.stretch = true;
      ++stretch_count;
    } else {
      int lo = vertical ? c->GetMinHeight() : c->GetMinWidth();
      int hi = vertical ? c->GetMaxHeight() : c->GetMaxWidth();
      s.main = Clamp(main_est, lo, std::max(lo, hi));
      fixed_total += s.main;
    }
    slots.push_back(s);
  }
  int gaps = slots.empty() ? 0 : child_margin * (int)(slots.size() - 1);
  int rest = main_avail - fixed_total - margins_total - gaps;
  // Stretch children share what is left; one held by its min or max gives back the difference.
  if (stretch_count > 0) {
    std::vector<bool> settled(slots.size(), false);
    int left = rest, count = stretch_count;
    bool again = true;
    while (again && count > 0) {
      again = false;
      int share = count > 0 ? std::max(0, left) / count : 0;
      for (size_t i = 0; i < slots.size(); ++i) {
        if (!slots[i].stretch || settled[i]) continue;
        Control* c = slots[i].c;
        int lo = vertical ? c->GetMinHeight() : c->GetMinWidth();
        int hi = vertical ? c->GetMaxHeight() : c->GetMaxWidth();
        if (share < lo || share > hi) {
          slots[i].main = Clamp(share, lo, std::max(lo, hi));
          settled[i] = true;
          left -= slots[i].main;
          --count;
          again = true;
        }
      }
    }
    int share = count > 0 ? std::max(0, left) / count : 0;
    int extra = count > 0 ? std::max(0, left) - share * count : 0;
    for (size_t i = 0; i < slots.size(); ++i) {
      if (!slots[i].stretch || settled[i]) continue;
      slots[i].main = share + (extra > 0 ? 1 : 0);
      if (extra > 0) --extra;
    }
  }
  int pos = vertical ? rc.top : rc.left;
  UiSize need{0, 0};
  for (size_t i = 0; i < slots.size(); ++i) {
    Control* c = slots[i].c;
    const UiRect& m = c->GetMargin();
    if (vertical) {
      int w = ResolveWidth(c, slots[i].est.cx, rc.GetWidth());
      int x = AlignX(c, rc, w);
      int y = pos + m.top;
      c->SetPos(UiRect(x, y, x + w, y + slots[i].main));
      pos = y + slots[i].main + m.bottom + child_margin;
      need.cx = std::max(need.cx, w + m.left + m.right);
    } else {
      int h = ResolveHeight(c, slots[i].est.cy, rc.GetHeight());
      int y = AlignY(c, rc, h);
      int x = pos + m.left;
      c->SetPos(UiRect(x, y, x + slots[i].main, y + h));
      pos = x + slots[i].main + m.right + child_margin;
      need.cy = std::max(need.cy, h + m.top + m.bottom);
    }
  }
  int used = pos - (vertical ? rc.top : rc.left) - (slots.empty() ? 0 : child_margin);
  if (vertical) need.cy = used;
  else need.cx = used;
  return need;
}

UiSize MeasureLine(const std::vector<Control*>& items, UiSize available, int child_margin,
                   const UiRect& padding, bool vertical) {
  UiSize need{0, 0};
  int n = 0;
  for (Control* c : items) {
    if (!TakesRoom(c)) continue;
    UiSize est = c->EstimateSize(available);
    const UiRect& m = c->GetMargin();
    int w = std::max(est.cx < 0 ? 0 : est.cx, c->GetMinWidth()) + m.left + m.right;
    int h = std::max(est.cy < 0 ? 0 : est.cy, c->GetMinHeight()) + m.top + m.bottom;
    if (vertical) {
      need.cx = std::max(need.cx, w);
      need.cy += h;
    } else {
      need.cy = std::max(need.cy, h);
      need.cx += w;
    }
    ++n;
  }
  if (n > 1) (vertical ? need.cy : need.cx) += child_margin * (n - 1);
  need.cx += padding.left + padding.right;
  need.cy += padding.top + padding.bottom;
  return need;
}

}  // namespace

UiSize VLayout::ArrangeChild(const std::vector<Control*>& items, UiRect rc) {
  return ArrangeLine(items, rc, child_margin_, true);
}

UiSize VLayout::AjustSizeByChild(const std::vector<Control*>& items, UiSize available) {
  return MeasureLine(items, available, child_margin_, padding_, true);
}

UiSize HLayout::ArrangeChild(const std::vector<Control*>& items, UiRect rc) {
  return ArrangeLine(items, rc, child_margin_, false);
}

UiSize HLayout::AjustSizeByChild(const std::vector<Control*>& items, UiSize available) {
  return MeasureLine(items, available, child_margin_, padding_, false);
}

// ---------------------------------------------------------------- TileLayout

bool TileLayout::SetAttribute(const std::wstring& name, const std::wstring& value) {
  if (name == L"itemsize") {
    UiSize s;
    if (!ParseSize(value, &s)) {
      GlobalManager::LogOnce(L"ui: bad value '" + value + L"' of attribute 'itemsize'");
      return true;
    }
    item_ = UiSize{GlobalManager::ScaleValue(s.cx), GlobalManager::ScaleValue(s.cy)};
    return true;
  }
  if (name == L"columns") {
    int v;
    if (ParseLength(value, &v)) columns_ = v;
    return true;
  }
  if (name == L"childmargin") {
    Layout::SetAttribute(name, value);
    margin_x_ = margin_y_ = child_margin_;
    return true;
  }
  if (name == L"childmarginx" || name == L"childmarginy") {
    int v;
    if (ParseLength(value, &v)) (name == L"childmarginx" ? margin_x_ : margin_y_) = GlobalManager::ScaleValue(v);
    return true;
  }
  return Layout::SetAttribute(name, value);
}

UiSize TileLayout::ArrangeChild(const std::vector<Control*>& items, UiRect rc) {
  int cols = columns_;
  int iw = item_.cx, ih = item_.cy;
  if (iw <= 0 || ih <= 0) {
    for (Control* c : items) {
      if (!TakesRoom(c)) continue;
      UiSize e = c->EstimateSize(UiSize{rc.GetWidth(), rc.GetHeight()});
      if (iw <= 0) iw = e.cx > 0 ? e.cx : 0;
      if (ih <= 0) ih = e.cy > 0 ? e.cy : 0;
      break;
    }
  }
  if (cols <= 0) cols = iw > 0 ? std::max(1, (rc.GetWidth() + margin_x_) / (iw + margin_x_)) : 1;
  int i = 0;
  UiSize need{0, 0};
  for (Control* c : items) {
    if (!c->IsVisibleSelf()) continue;
    if (c->IsFloat()) {
      SetFloatPos(c, rc);
      continue;
    }
    int row = i / cols, col = i % cols;
    UiRect cell(rc.left + col * (iw + margin_x_), rc.top + row * (ih + margin_y_), 0, 0);
    cell.right = cell.left + iw;
    cell.bottom = cell.top + ih;
    UiSize e = c->EstimateSize(UiSize{iw, ih});
    int w = ResolveWidth(c, e.cx, iw), h = ResolveHeight(c, e.cy, ih);
    int x = AlignX(c, cell, w), y = AlignY(c, cell, h);
    c->SetPos(UiRect(x, y, x + w, y + h));
    need.cx = std::max(need.cx, cell.right - rc.left);
    need.cy = std::max(need.cy, cell.bottom - rc.top);
    ++i;
  }
  return need;
}

UiSize TileLayout::AjustSizeByChild(const std::vector<Control*>& items, UiSize available) {
  int n = 0;
  for (Control* c : items)
    if (TakesRoom(c)) ++n;
  int cols = columns_ > 0 ? columns_ : std::max(1, item_.cx > 0 ? (available.cx + margin_x_) / (item_.cx + margin_x_) : 1);
  int rows = (n + cols - 1) / cols;
  UiSize need{cols * item_.cx + (cols - 1) * margin_x_, rows * item_.cy + std::max(0, rows - 1) * margin_y_};
  need.cx += padding_.left + padding_.right;
  need.cy += padding_.top + padding_.bottom;
  return need;
}

// ---------------------------------------------------------------- Box

Box::Box(Layout* layout) : layout_(layout) { layout_->SetOwner(this); }

Box::~Box() {
  if (auto_destroy_) {
    std::vector<Control*> items;
    items.swap(items_);
    for (Control* c : items) delete c;
  }
}

void Box::ReSetLayout(Layout* layout) {
  layout_.reset(layout);
  layout_->SetOwner(this);
  Arrange();
}

bool Box::Add(Control* c) { return AddAt(c, items_.size()); }

bool Box::AddAt(Control* c, size_t index) {
  if (!c || index > items_.size()) return false;
  items_.insert(items_.begin() + index, c);
  c->SetWindow(window_, this, window_ != nullptr && inited_);
  if (!IsVisible()) c->SetInternVisible(false);
  Arrange();
  return true;
}

bool Box::Remove(Control* c) {
  auto it = std::find(items_.begin(), items_.end(), c);
  if (it == items_.end()) return false;
  items_.erase(it);
  if (auto_destroy_) delete c;
  Arrange();
  return true;
}

bool Box::RemoveAt(size_t index) {
  if (index >= items_.size()) return false;
  return Remove(items_[index]);
}

void Box::RemoveAll() {
  std::vector<Control*> items;
  items.swap(items_);
  if (auto_destroy_)
    for (Control* c : items) delete c;
  Arrange();
}

Control* Box::Detach(Control* c) {
  auto it = std::find(items_.begin(), items_.end(), c);
  if (it == items_.end()) return nullptr;
  items_.erase(it);
  if (window_) window_->ReapObjects(c);
  Arrange();
  return c;
}

int Box::GetItemIndex(Control* c) const {
  auto it = std::find(items_.begin(), items_.end(), c);
  return it == items_.end() ? -1 : (int)(it - items_.begin());
}

bool Box::SetItemIndex(Control* c, size_t index) {
  int i = GetItemIndex(c);
  if (i < 0 || index >= items_.size()) return false;
  items_.erase(items_.begin() + i);
  items_.insert(items_.begin() + index, c);
  Arrange();
  return true;
}

void Box::SetWindow(Window* window, Box* parent, bool init) {
  window_ = window;
  parent_ = parent;
  for (Control* c : items_) c->SetWindow(window, this, false);
  if (init && window_) Init();
}

void Box::Init() {
  if (inited_) return;
  Control::Init();
  for (Control* c : items_) c->Init();
}

void Box::SetAttribute(const std::wstring& name, const std::wstring& value) {
  if (layout_->SetAttribute(name, value)) {
    RememberAttribute(name, value);
    Arrange();
    return;
  }
  if (name == L"mousechild") {
    mouse_child_enabled_ = ParseBool(value);
    RememberAttribute(name, value);
    return;
  }
  Control::SetAttribute(name, value);
}

void Box::SetPos(UiRect rc) {
  Control::SetPos(rc);
  UiRect inner = rect_;
  inner.Deflate(layout_->GetPadding());
  layout_->ArrangeChild(items_, inner);
}

UiSize Box::EstimateContent(UiSize available) {
  return layout_->AjustSizeByChild(items_, available);
}

void Box::SetVisible(bool visible) {
  Control::SetVisible(visible);
  for (Control* c : items_) c->SetInternVisible(IsVisible());
}

void Box::SetInternVisible(bool visible) {
  Control::SetInternVisible(visible);
  for (Control* c : items_) c->SetInternVisible(IsVisible());
}

void Box::SetEnabled(bool enabled) {
  Control::SetEnabled(enabled);
}

Control* Box::FindControlAt(UiPoint pt) {
  if (!IsVisible() || !rect_.IsPointIn(pt)) return nullptr;
  if (mouse_child_enabled_) {
    for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
      Control* hit = (*it)->FindControlAt(pt);
      if (hit && hit->IsMouseEnabled()) return hit;
    }
  }
  return this;
}

Control* Box::FindSubControl(const std::wstring& name) {
  if (name_ == name) return this;
  for (Control* c : items_) {
    if (Control* f = c->FindSubControl(name)) return f;
  }
  return nullptr;
}

void Box::ForEach(const std::function<void(Control*)>& fn) {
  fn(this);
  for (Control* c : items_) c->ForEach(fn);
}

void Box::Paint(Canvas& canvas, const UiRect& dirty) {
  UiRect inter = rect_;
  if (!inter.Intersect(dirty)) return;
  bool round = border_round_.cx > 0 || border_round_.cy > 0;
  Control::Paint(canvas, dirty);
  canvas.PushClip(rect_);
  if (round) canvas.PushClipRound(rect_, border_round_);
  PaintChild(canvas, inter);
  if (round) canvas.PopClip();
  canvas.PopClip();
}

void Box::PaintChild(Canvas& canvas, const UiRect& dirty) {
  for (Control* c : items_) {
    if (!c->IsVisible()) continue;
    c->Paint(canvas, dirty);
  }
}

void Box::OnWindowDestroying() {
  for (Control* c : items_) c->OnWindowDestroying();
}

// ---------------------------------------------------------------- TabBox

bool TabBox::Add(Control* c) {
  bool ok = Box::Add(c);
  if (ok) c->SetVisible((int)items_.size() - 1 == cur_sel_);
  return ok;
}

bool TabBox::SelectItem(int index) {
  if (index < 0 || index >= (int)items_.size()) return false;
  cur_sel_ = index;
  for (size_t i = 0; i < items_.size(); ++i) items_[i]->SetVisible((int)i == index);
  FireEvent(kEventSelect, index);
  return true;
}

void TabBox::SetAttribute(const std::wstring& name, const std::wstring& value) {
  if (name == L"selectedid") {
    int v;
    if (ParseLength(value, &v)) cur_sel_ = v;
    RememberAttribute(name, value);
    return;
  }
  Box::SetAttribute(name, value);
}

// ---------------------------------------------------------------- ScrollableBox

ScrollableBox::ScrollableBox(Layout* layout) : Box(layout) {}

void ScrollableBox::SetAttribute(const std::wstring& name, const std::wstring& value) {
  if (name == L"vscrollbar" || name == L"hscrollbar" || name == L"vscrollunit" ||
      name == L"scrollbarfloat" || name == L"defaultscrollbar" || name == L"scrollbarpadding") {
    if (name == L"vscrollunit") {
      int v;
      if (ParseLength(value, &v)) scroll_step_ = v;
    }
    if (name == L"vscrollbar") vscrollbar_drawn_ = ParseBool(value);
    RememberAttribute(name, value);
    return;
  }
  Box::SetAttribute(name, value);
}

void ScrollableBox::SetPos(UiRect rc) {
  Control::SetPos(rc);
  LayoutContent();
}

void ScrollableBox::LayoutContent() {
  UiRect inner = rect_;
  inner.Deflate(layout_->GetPadding());
  UiRect content_rc = inner;
  if (vscroll_) content_rc.Offset(0, -scroll_pos_.cy);
  else content_rc.Offset(-scroll_pos_.cx, 0);
  content_ = layout_->ArrangeChild(items_, content_rc);
  UiSize range = GetScrollRange();
  UiSize clamped{std::min(scroll_pos_.cx, range.cx), std::min(scroll_pos_.cy, range.cy)};
  if (!(clamped == scroll_pos_)) {
    scroll_pos_ = clamped;
    content_rc = inner;
    if (vscroll_) content_rc.Offset(0, -scroll_pos_.cy);
    else content_rc.Offset(-scroll_pos_.cx, 0);
    content_ = layout_->ArrangeChild(items_, content_rc);
  }
}

UiSize ScrollableBox::GetScrollRange() const {
  UiRect inner = rect_;
  inner.Deflate(layout_->GetPadding());
  return UiSize{std::max(0, content_.cx - inner.GetWidth()), std::max(0, content_.cy - inner.GetHeight())};
}

void ScrollableBox::SetScrollPos(UiSize pos) {
  UiSize range = GetScrollRange();
  pos.cx = Clamp(pos.cx, 0, range.cx);
  pos.cy = Clamp(pos.cy, 0, range.cy);
  if (pos == scroll_pos_) return;
  scroll_pos_ = pos;
  LayoutContent();
  Invalidate();
  FireEvent(kEventScrollChange);
}

void ScrollableBox::EnsureVisible(const UiRect& rc) {
  UiRect inner = rect_;
  inner.Deflate(layout_->GetPadding());
  if (rc.top < inner.top) SetScrollPosY(scroll_pos_.cy - (inner.top - rc.top));
  else if (rc.bottom > inner.bottom) SetScrollPosY(scroll_pos_.cy + (rc.bottom - inner.bottom));
}

void ScrollableBox::HandleMessage(EventArgs& args) {
  if (args.Type == kEventMouseWheel) {
    int steps = args.wheelDelta / WHEEL_DELTA;
    if (steps == 0) steps = args.wheelDelta > 0 ? 1 : -1;
    if (vscroll_) SetScrollPosY(scroll_pos_.cy - steps * scroll_step_);
    else SetScrollPos(UiSize{scroll_pos_.cx - steps * scroll_step_, 0});
    return;
  }
  Box::HandleMessage(args);
}

Control* ScrollableBox::FindControlAt(UiPoint pt) { return Box::FindControlAt(pt); }

void ScrollableBox::PaintChild(Canvas& canvas, const UiRect& dirty) {
  UiRect visible = rect_;
  visible.Intersect(dirty);
  // Only children that intersect the visible part are painted (long lists stay cheap).
  for (Control* c : items_) {
    if (!c->IsVisible()) continue;
    UiRect r = c->GetPos();
    if (!r.Intersect(visible)) continue;
    c->Paint(canvas, visible);
  }
  UiRect inner = rect_;
  inner.Deflate(layout_->GetPadding());
  if (vscroll_ && vscrollbar_drawn_ && content_.cy > inner.GetHeight() && inner.GetHeight() > 0) {
    int h = rect_.GetHeight();
    int thumb = std::max(20, h * h / std::max(1, content_.cy));
    int range = GetScrollRange().cy;
    int top = rect_.top + (range > 0 ? (h - thumb) * scroll_pos_.cy / range : 0);
    canvas.FillRoundRect(UiRect(rect_.right - bar_width_, top, rect_.right, top + thumb),
                         UiSize{bar_width_, bar_width_}, 0x80FFFFFF);
  }
}

// ---------------------------------------------------------------- ListBox

ListBox::ListBox(Layout* layout) : ScrollableBox(layout) {}

namespace {
void Renumber(const std::vector<Control*>& items) {
  for (size_t i = 0; i < items.size(); ++i)
    if (auto* e = dynamic_cast<ListContainerElement*>(items[i])) e->SetIndex((int)i);
}
}  // namespace

bool ListBox::Add(Control* c) { return AddAt(c, items_.size()); }

bool ListBox::AddAt(Control* c, size_t index) {
  if (!ScrollableBox::AddAt(c, index)) return false;
  if (cur_sel_ >= (int)index && cur_sel_ >= 0 && index + 1 < items_.size()) ++cur_sel_;
  Renumber(items_);
  return true;
}

bool ListBox::Remove(Control* c) {
  int i = GetItemIndex(c);
  if (i < 0) return false;
  if (i == cur_sel_) cur_sel_ = -1;
  else if (i < cur_sel_) --cur_sel_;
  bool ok = ScrollableBox::Remove(c);
  Renumber(items_);
  return ok;
}

void ListBox::RemoveAll() {
  cur_sel_ = -1;
  scroll_pos_ = UiSize{0, 0};
  ScrollableBox::RemoveAll();
}

bool ListBox::SelectItem(int index, bool take_focus, bool trigger) {
  if (index == cur_sel_) return true;
  if (index >= (int)items_.size()) return false;
  int old = cur_sel_;
  cur_sel_ = index;
  if (old >= 0 && old < (int)items_.size()) {
    if (auto* e = dynamic_cast<ListContainerElement*>(items_[old])) e->Selected(false, trigger);
  }
  if (index < 0) return true;
  Control* item = items_[index];
  if (auto* e = dynamic_cast<ListContainerElement*>(item)) e->Selected(true, false);
  EnsureVisible(item->GetPos());
  if (take_focus) item->SetFocus();
  if (trigger) {
    FireEvent(kEventSelect, index, old);
    if (auto* e = dynamic_cast<ListContainerElement*>(item)) e->FireEvent(kEventSelect, index, old);
  }
  return true;
}

void ListBox::SetAttribute(const std::wstring& name, const std::wstring& value) {
  if (name == L"scrollselect") {
    scroll_select_ = ParseBool(value);
    RememberAttribute(name, value);
    return;
  }
  ScrollableBox::SetAttribute(name, value);
}

void ListBox::HandleMessage(EventArgs& args) {
  if (args.Type == kEventKeyDown && !items_.empty()) {
    if (args.chKey == VK_DOWN || args.wParam == VK_DOWN) {
      SelectItem(std::min((int)items_.size() - 1, cur_sel_ + 1));
      return;
    }
    if (args.chKey == VK_UP || args.wParam == VK_UP) {
      SelectItem(std::max(0, cur_sel_ - 1));
      return;
    }
  }
  ScrollableBox::HandleMessage(args);
}

}  // namespace ui
