// Boxes own children and place them with a layout: one pass, parent first.
//
//   Layout        every child fills the box (less padding and its margin), or takes its fixed or
//                 auto size and the box aligns it (halign, valign); float children are placed at
//                 their "pos"/margin from the box's top-left corner and take no room.
//   VLayout       children one under the other, "childmargin" between; fixed and auto heights
//                 first, the rest shared equally by stretch children (min and max honoured).
//   HLayout       the same across.
//   TileLayout    tiles of "itemsize" in rows of "columns" (0: as many as fit).
// Hidden children take no room. A scrollable box lets its content run past its height and
// shows it from the scroll position; the wheel and its bar move it.
#pragma once
#include <memory>
#include <vector>
#include "ui/control.h"

namespace ui {

class Box;

class Layout {
 public:
  virtual ~Layout() = default;
  void SetOwner(Box* owner) { owner_ = owner; }
  // Places the owner's children inside `rc` (the owner's rectangle less its padding) and returns
  // the size the content needs (for auto-sized and scrollable owners).
  virtual UiSize ArrangeChild(const std::vector<Control*>& items, UiRect rc);
  // The content size for an auto-sized owner.
  virtual UiSize AjustSizeByChild(const std::vector<Control*>& items, UiSize available);
  virtual bool SetAttribute(const std::wstring& name, const std::wstring& value);
  const UiRect& GetPadding() const { return padding_; }
  void SetPadding(UiRect p) { padding_ = p; }
  int GetChildMargin() const { return child_margin_; }
  void SetChildMargin(int m) { child_margin_ = m; }
  // Places a float child from its margin (or "pos") relative to `container`.
  static void SetFloatPos(Control* c, const UiRect& container);

 protected:
  Box* owner_ = nullptr;
  UiRect padding_;
  int child_margin_ = 0;
};

class VLayout : public Layout {
 public:
  UiSize ArrangeChild(const std::vector<Control*>& items, UiRect rc) override;
  UiSize AjustSizeByChild(const std::vector<Control*>& items, UiSize available) override;
  bool SetAttribute(const std::wstring& name, const std::wstring& value) override;
  int child_margin_y() const { return child_margin_; }
};

class HLayout : public Layout {
 public:
  UiSize ArrangeChild(const std::vector<Control*>& items, UiRect rc) override;
  UiSize AjustSizeByChild(const std::vector<Control*>& items, UiSize available) override;
  bool SetAttribute(const std::wstring& name, const std::wstring& value) override;
};

class TileLayout : public Layout {
 public:
  UiSize ArrangeChild(const std::vector<Control*>& items, UiRect rc) override;
  UiSize AjustSizeByChild(const std::vector<Control*>& items, UiSize available) override;
  bool SetAttribute(const std::wstring& name, const std::wstring& value) override;
  UiSize GetItemSize() const { return item_; }
  void SetItemSize(UiSize s) { item_ = s; }
  int GetColumns() const { return columns_; }
  void SetColumns(int c) { columns_ = c; }
  int GetChildMarginX() const { return margin_x_; }
  int GetChildMarginY() const { return margin_y_; }

 private:
  UiSize item_{0, 0};
  int columns_ = 0;
  int margin_x_ = 0, margin_y_ = 0;
};

class Box : public Control {
 public:
  explicit Box(Layout* layout = new Layout());
  ~Box() override;
  std::wstring GetType() const override { return L"Box"; }

  Layout* GetLayout() const { return layout_.get(); }
  void ReSetLayout(Layout* layout);

  // Children (owned). Add puts the child last; AddAt at an index. Remove deletes the child.
  virtual bool Add(Control* c);
  virtual bool AddAt(Control* c, size_t index);
  virtual bool Remove(Control* c);
  virtual bool RemoveAt(size_t index);
  virtual void RemoveAll();
  size_t GetCount() const { return items_.size(); }
  Control* GetItemAt(size_t i) const { return i < items_.size() ? items_[i] : nullptr; }
  int GetItemIndex(Control* c) const;
  bool SetItemIndex(Control* c, size_t index);
  const std::vector<Control*>& items() const { return items_; }
  // Detaches without deleting (the caller takes the child).
  Control* Detach(Control* c);

  void SetWindow(Window* window, Box* parent, bool init = true) override;
  void Init() override;
  void SetAttribute(const std::wstring& name, const std::wstring& value) override;
  void SetPos(UiRect rc) override;
  UiSize EstimateContent(UiSize available) override;
  void SetVisible(bool visible) override;
  void SetInternVisible(bool visible) override;
  void SetEnabled(bool enabled) override;
  Control* FindControlAt(UiPoint pt) override;
  Control* FindSubControl(const std::wstring& name) override;
  void ForEach(const std::function<void(Control*)>& fn) override;
  void Paint(Canvas& canvas, const UiRect& dirty) override;
  virtual void PaintChild(Canvas& canvas, const UiRect& dirty);
  void SetAutoDestroyChild(bool a) { auto_destroy_ = a; }
  void SetMouseChildEnabled(bool e) { mouse_child_enabled_ = e; }
  bool IsMouseChildEnabled() const { return mouse_child_enabled_; }
  void OnWindowDestroying() override;

 protected:
  std::unique_ptr<Layout> layout_;
  std::vector<Control*> items_;
  bool auto_destroy_ = true;
  bool mouse_child_enabled_ = true;
};

class VBox : public Box {
 public:
  VBox() : Box(new VLayout()) {}
  std::wstring GetType() const override { return L"VBox"; }
};

class HBox : public Box {
 public:
  HBox() : Box(new HLayout()) {}
  std::wstring GetType() const override { return L"HBox"; }
};

class TileBox : public Box {
 public:
  TileBox() : Box(new TileLayout()) {}
  std::wstring GetType() const override { return L"TileBox"; }
};

// Shows one child at a time ("selectedid").
class TabBox : public Box {
 public:
  TabBox() : Box(new Layout()) {}
  std::wstring GetType() const override { return L"TabBox"; }
  bool SelectItem(int index);
  int GetCurSel() const { return cur_sel_; }
  bool Add(Control* c) override;
  void SetAttribute(const std::wstring& name, const std::wstring& value) override;

 private:
  int cur_sel_ = 0;
};

// A box whose content scrolls vertically (or horizontally) with a bar at its edge.
class ScrollableBox : public Box {
 public:
  explicit ScrollableBox(Layout* layout);
  std::wstring GetType() const override { return L"ScrollableBox"; }
  void SetPos(UiRect rc) override;
  void SetAttribute(const std::wstring& name, const std::wstring& value) override;
  void HandleMessage(EventArgs& args) override;
  void PaintChild(Canvas& canvas, const UiRect& dirty) override;
  Control* FindControlAt(UiPoint pt) override;
  UiSize GetScrollPos() const { return scroll_pos_; }
  UiSize GetScrollRange() const;
  void SetScrollPos(UiSize pos);
  void SetScrollPosY(int y) { SetScrollPos(UiSize{scroll_pos_.cx, y}); }
  void ScrollToBottom() { SetScrollPosY(GetScrollRange().cy); }
  void LineDown() { SetScrollPosY(scroll_pos_.cy + scroll_step_); }
  void LineUp() { SetScrollPosY(scroll_pos_.cy - scroll_step_); }
  bool IsVScrollBarVisible() const { return content_.cy > rect_.GetHeight(); }
  UiSize GetContentSize() const { return content_; }
  void EnsureVisible(const UiRect& child_rect);
  int scroll_step() const { return scroll_step_; }

 protected:
  void LayoutContent();
  UiSize scroll_pos_{0, 0};
  UiSize content_{0, 0};
  int scroll_step_ = 30;
  int bar_width_ = 6;
  bool vscroll_ = true;
  bool vscrollbar_drawn_ = true;  // "vscrollbar": false scrolls without drawing the bar
};

class VScrollableBox : public ScrollableBox {
 public:
  VScrollableBox() : ScrollableBox(new VLayout()) {}
  std::wstring GetType() const override { return L"VScrollableBox"; }
};

class HScrollableBox : public ScrollableBox {
 public:
  HScrollableBox() : ScrollableBox(new HLayout()) { vscroll_ = false; }
  std::wstring GetType() const override { return L"HScrollableBox"; }
};

class ListContainerElement;

// A scrollable list of selectable items (ListContainerElement or any control); one selection.
class ListBox : public ScrollableBox {
 public:
  explicit ListBox(Layout* layout = new VLayout());
  std::wstring GetType() const override { return L"ListBox"; }
  bool Add(Control* c) override;
  bool AddAt(Control* c, size_t index) override;
  bool Remove(Control* c) override;
  void RemoveAll() override;
  int GetCurSel() const { return cur_sel_; }
  // Selects item `index` (-1 clears); fires select on it and unselect on the old one.
  virtual bool SelectItem(int index, bool take_focus = false, bool trigger = true);
  void SetAttribute(const std::wstring& name, const std::wstring& value) override;
  void HandleMessage(EventArgs& args) override;
  // The drop-down list of a combo (set by the combo).
  bool IsComboList() const { return combo_list_; }
  void SetComboList(bool combo_list) { combo_list_ = combo_list; }

 protected:
  int cur_sel_ = -1;
  bool scroll_select_ = false;
  bool combo_list_ = false;
};

class VListBox : public ListBox {
 public:
  VListBox() : ListBox(new VLayout()) {}
  std::wstring GetType() const override { return L"VListBox"; }
};

class HListBox : public ListBox {
 public:
  HListBox() : ListBox(new HLayout()) { vscroll_ = false; }
  std::wstring GetType() const override { return L"HListBox"; }
};

class TileListBox : public ListBox {
 public:
  TileListBox() : ListBox(new TileLayout()) {}
  std::wstring GetType() const override { return L"TileListBox"; }
};

}  // namespace ui
