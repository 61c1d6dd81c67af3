// The kit's ordinary controls: Label, Button, ButtonBox, Option (groups), CheckBox,
// ListContainerElement, Progress, Combo. RichEdit has its own header.
//
// Text: a font id from global.xml ("font"), state colours ("normaltextcolor", "hottextcolor",
// "pushedtextcolor", "disabledtextcolor"), alignment ("align": left, center, right, top,
// vcenter, bottom), "singleline", "endellipsis", "textpadding"; "text" or a string-table id
// ("textid"). Buttons raise click on a button-up over them; options and check boxes toggle
// their selection (an option of a "group" clears the others of that group in its window).
#pragma once
#include <string>
#include "ui/box.h"

namespace ui {

// Text of a label-like control: what it shows and how.
struct TextData {
  std::wstring text;
  std::wstring font;           // font id; empty: the default font
  std::wstring color[4];       // state colours (names or #AARRGGBB)
  uint32_t style = DT_LEFT_ | DT_VCENTER_ | DT_SINGLELINE_ | DT_END_ELLIPSIS_;
  UiRect padding;
  bool auto_tooltip = false;
  bool SetAttribute(const std::wstring& name, const std::wstring& value);  // false: not a text one
  // Draws into `rc` for `state`; the hot/pushed colour falls back to normal.
  void Paint(Canvas& canvas, Control* owner, const UiRect& rc, ControlStateType state) const;
  UiSize Measure(int width) const;  // natural size at most `width` wide (0: no limit)
};

template <typename Base = Control>
class LabelTemplate : public Base {
 public:
  std::wstring GetType() const override { return L"Label"; }
  virtual std::wstring GetText() const { return text_.text; }
  virtual void SetText(const std::wstring& text) {
    if (text_.text == text) return;
    text_.text = text;
    if (this->GetFixedWidth() == DUI_LENGTH_AUTO || this->GetFixedHeight() == DUI_LENGTH_AUTO)
      this->Arrange();
    this->Invalidate();
  }
  void SetTextId(const std::wstring& id);
  void SetFont(const std::wstring& font) { text_.font = font; this->Invalidate(); }
  const std::wstring& GetFont() const { return text_.font; }
  void SetStateTextColor(ControlStateType s, const std::wstring& c) { text_.color[s] = c; this->Invalidate(); }
  std::wstring GetStateTextColor(ControlStateType s) const { return text_.color[s]; }
  void SetTextStyle(uint32_t style) { text_.style = style; this->Invalidate(); }
  uint32_t GetTextStyle() const { return text_.style; }
  void SetTextPadding(UiRect p) { text_.padding = p; this->Invalidate(); }
  void SetAttribute(const std::wstring& name, const std::wstring& value) override {
    if (name == L"textid") SetTextId(value);
    else if (name == L"text") SetText(value);
    else if (!text_.SetAttribute(name, value)) Base::SetAttribute(name, value);
    else this->RememberAttribute(name, value);
  }
  UiSize EstimateContent(UiSize available) override {
    UiSize inner = Base::EstimateContent(available);
    UiSize t = text_.Measure(this->GetFixedWidth() > 0 ? this->GetFixedWidth() : 0);
    return UiSize{std::max(inner.cx, t.cx), std::max(inner.cy, t.cy)};
  }
  void PaintText(Canvas& canvas) override {
    UiRect rc = this->GetPos();
    text_.Paint(canvas, this, rc, this->IsEnabled() ? this->GetState() : kControlStateDisabled);
  }
  const TextData& text_data() const { return text_; }

 protected:
  TextData text_;
};

template <typename Base = Control>
class ButtonTemplate : public LabelTemplate<Base> {
 public:
  ButtonTemplate() { this->text_.style = DT_CENTER_ | DT_VCENTER_ | DT_SINGLELINE_ | DT_END_ELLIPSIS_; }
  std::wstring GetType() const override { return L"Button"; }
};

template <typename Base = Control>
class OptionTemplate : public ButtonTemplate<Base> {
 public:
  ~OptionTemplate() override;
  std::wstring GetType() const override { return L"Option"; }
  bool IsSelected() const { return selected_; }
  // Selects (or clears); an option of a group clears the group's other options. Fires select or
  // unselect when `trigger` and the value changed.
  virtual void Selected(bool selected, bool trigger = false);
  const std::wstring& GetGroup() const { return group_; }
  void SetGroup(const std::wstring& group);
  bool Activate() override;
  void SetAttribute(const std::wstring& name, const std::wstring& value) override;
  // Selected: the selected state colours and images ("selectednormalcolor" ...) where given.
  void PaintStatusColor(Canvas& canvas) override;
  void PaintStatusImage(Canvas& canvas) override;
  void PaintText(Canvas& canvas) override;
  void SetWindow(Window* window, Box* parent, bool init = true) override;

 protected:
  bool selected_ = false;
  std::wstring group_;
  StateImages selected_images_, selected_fore_images_;
  std::wstring selected_colors_[4];
  std::wstring selected_text_color_;
};

template <typename Base = Control>
class CheckBoxTemplate : public ButtonTemplate<Base> {
 public:
  std::wstring GetType() const override { return L"CheckBox"; }
  bool IsSelected() const { return selected_; }
  virtual void Selected(bool selected, bool trigger = false);
  bool Activate() override;
  void SetAttribute(const std::wstring& name, const std::wstring& value) override;
  void PaintStatusImage(Canvas& canvas) override;
  void PaintText(Canvas& canvas) override;

 protected:
  bool selected_ = false;
  StateImages selected_images_;
  std::wstring selected_text_color_;
};

typedef LabelTemplate<Control> Label;
typedef LabelTemplate<Box> LabelBox;
typedef ButtonTemplate<Control> Button;
typedef ButtonTemplate<Box> ButtonBox;
typedef OptionTemplate<Control> Option;
typedef OptionTemplate<Box> OptionBox;
typedef CheckBoxTemplate<Control> CheckBox;
typedef CheckBoxTemplate<Box> CheckBoxBox;

// A list item: a box that selects itself in its ListBox on click ("hideselect": no selected
// look while the list is not focused... here: never drawn selected).
class ListContainerElement : public OptionTemplate<Box> {
 public:
  std::wstring GetType() const override { return L"ListContainerElement"; }
  int GetIndex() const { return index_; }
  void SetIndex(int i) { index_ = i; }
  void Selected(bool selected, bool trigger = false) override;
  bool Activate() override;
  void SetAttribute(const std::wstring& name, const std::wstring& value) override;
  void PaintStatusColor(Canvas& canvas) override;
  void PaintStatusImage(Canvas& canvas) override;
  // In a combo's drop-down list, an item made of child controls shows them; its own text is what
  // the combo shows for it when chosen (Combo::GetText).
  void PaintText(Canvas& canvas) override;
  void HandleMessage(EventArgs& args) override;
  ListBox* GetOwner() const;

 private:
  int index_ = -1;
  bool hide_select_ = false;
};

class Progress : public Label {
 public:
  std::wstring GetType() const override { return L"Progress"; }
  void SetValue(double v);
  double GetValue() const { return value_; }
  void SetAttribute(const std::wstring& name, const std::wstring& value) override;
  void PaintStatusImage(Canvas& canvas) override;

 private:
  bool horizontal_ = true;
  double min_ = 0, max_ = 100, value_ = 0;
  std::wstring fore_image_, fore_color_;
};

// A drop-down chooser: a button showing the selected item's text and a popup list window.
class Combo : public Box {
 public:
  Combo();
  std::wstring GetType() const override { return L"Combo"; }
  bool Add(Control* c) override;   // items go to the drop list
  ListBox* GetListBox() { return list_; }
  int GetCurSel() const { return list_->GetCurSel(); }
  bool SelectItem(int index, bool trigger = true);
  std::wstring GetText() const;
  bool IsDropped() const { return dropped_; }
  void ShowDrop(bool show);
  bool Activate() override;
  void SetAttribute(const std::wstring& name, const std::wstring& value) override;
  void PaintText(Canvas& canvas) override;
  Window* GetDropWindow() const { return drop_; }

 private:
  friend class ComboWnd;
  ListBox* list_;              // owned by `keeper_` while closed, by the drop window when open
  std::unique_ptr<Box> keeper_;
  Window* drop_ = nullptr;
  bool dropped_ = false;
  TextData text_;
  int drop_width_ = 0;  // "dropboxsize": the drop-down list's size (width 0: the combo's)
  int drop_height_ = 150;
};

}  // namespace ui
