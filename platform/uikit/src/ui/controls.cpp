#include "ui/controls.h"

#include <algorithm>

#include "ui/global_manager.h"
#include "ui/parse_util.h"
#include "ui/render.h"
#include "ui/window.h"

namespace ui {

// ---------------------------------------------------------------- TextData

bool TextData::SetAttribute(const std::wstring& name, const std::wstring& value) {
  if (name == L"font") font = value;
  else if (name == L"normaltextcolor" || name == L"textcolor") color[kControlStateNormal] = value;
  else if (name == L"hottextcolor") color[kControlStateHot] = value;
  else if (name == L"pushedtextcolor") color[kControlStatePushed] = value;
  else if (name == L"disabledtextcolor") color[kControlStateDisabled] = value;
  else if (name == L"singleline") {
    if (ParseBool(value)) { style |= DT_SINGLELINE_; style &= ~DT_WORDBREAK_; }
    else { style &= ~DT_SINGLELINE_; style |= DT_WORDBREAK_; }
  } else if (name == L"endellipsis") {
    if (ParseBool(value)) style |= DT_END_ELLIPSIS_;
    else style &= ~DT_END_ELLIPSIS_;
  } else if (name == L"align") {
    if (value.find(L"left") != std::wstring::npos) style &= ~(DT_CENTER_ | DT_RIGHT_);
    if (value.find(L"center") != std::wstring::npos) { style &= ~DT_RIGHT_; style |= DT_CENTER_; }
    if (value.find(L"right") != std::wstring::npos) { style &= ~DT_CENTER_; style |= DT_RIGHT_; }
    if (value.find(L"top") != std::wstring::npos) style &= ~(DT_VCENTER_ | DT_BOTTOM_);
    if (value.find(L"vcenter") != std::wstring::npos) { style &= ~DT_BOTTOM_; style |= DT_VCENTER_; }
    if (value.find(L"bottom") != std::wstring::npos) { style &= ~DT_VCENTER_; style |= DT_BOTTOM_; }
  } else if (name == L"textpadding") {
    UiRect r;
    if (!ParseRect(value, &r)) GlobalManager::LogOnce(L"ui: bad value '" + value + L"' of attribute 'textpadding'");
    else { GlobalManager::ScaleRect(r); padding = r; }
  } else if (name == L"autotooltip") auto_tooltip = ParseBool(value);
  else return false;
  return true;
}

void TextData::Paint(Canvas& canvas, Control* owner, const UiRect& rc_in, ControlStateType state) const {
  if (text.empty()) return;
  UiRect rc = rc_in;
  rc.Deflate(padding);
  std::wstring c = color[state];
  if (c.empty()) c = color[kControlStateNormal];
  UiColor value = c.empty() ? GlobalManager::GetColor(L"#FFFFFFFF") : GlobalManager::GetColor(c);
  const FontInfo* fi = GlobalManager::GetFont(font);
  canvas.DrawText(text, rc, GlobalManager::GetPangoFont(font), value, style, fi && fi->underline);
}

UiSize TextData::Measure(int width) const {
  int inner = width > 0 ? std::max(1, width - padding.left - padding.right) : 0;
  UiSize s = MeasureText(text, GlobalManager::GetPangoFont(font), inner, style);
  s.cx += padding.left + padding.right;
  s.cy += padding.top + padding.bottom;
  return s;
}

// ---------------------------------------------------------------- Label

template <typename Base>
void LabelTemplate<Base>::SetTextId(const std::wstring& id) {
  SetText(GlobalManager::GetString(id));
}

// ---------------------------------------------------------------- Option

template <typename Base>
OptionTemplate<Base>::~OptionTemplate() {
  if (this->GetWindow() && !group_.empty()) this->GetWindow()->RemoveOptionGroup(group_, this);
}

template <typename Base>
void OptionTemplate<Base>::SetWindow(Window* window, Box* parent, bool init) {
  ButtonTemplate<Base>::SetWindow(window, parent, init);
  if (window && !group_.empty()) window->AddOptionGroup(group_, this);
}

template <typename Base>
void OptionTemplate<Base>::SetGroup(const std::wstring& group) {
  if (this->GetWindow() && !group_.empty()) this->GetWindow()->RemoveOptionGroup(group_, this);
  group_ = group;
  if (this->GetWindow() && !group_.empty()) this->GetWindow()->AddOptionGroup(group_, this);
}

template <typename Base>
void OptionTemplate<Base>::Selected(bool selected, bool trigger) {
  if (selected_ == selected) return;
  selected_ = selected;
  if (selected && this->GetWindow() && !group_.empty()) {
    for (Control* c : this->GetWindow()->GetOptionGroup(group_)) {
      if (c == this) continue;
      if (auto* o = dynamic_cast<OptionTemplate<Control>*>(c)) o->Selected(false, trigger);
      else if (auto* ob = dynamic_cast<OptionTemplate<Box>*>(c)) ob->Selected(false, trigger);
    }
  }
  if (trigger) this->FireEvent(selected ? kEventSelect : kEventUnSelect);
  this->Invalidate();
}

template <typename Base>
bool OptionTemplate<Base>::Activate() {
  if (!this->IsVisible() || !this->IsEnabled()) return false;
  auto weak = this->GetWeakFlag();
  if (!group_.empty()) Selected(true, true);
  else Selected(!selected_, true);
  if (weak.expired()) return true;
  this->FireEvent(kEventClick);
  return true;
}

template <typename Base>
void OptionTemplate<Base>::SetAttribute(const std::wstring& name, const std::wstring& value) {
  if (name == L"group") SetGroup(value);
  else if (name == L"selected") Selected(ParseBool(value), false);
  else if (name == L"selectednormalimage") selected_images_[kControlStateNormal] = value;
  else if (name == L"selectedhotimage") selected_images_[kControlStateHot] = value;
  else if (name == L"selectedpushedimage") selected_images_[kControlStatePushed] = value;
  else if (name == L"selecteddisabledimage") selected_images_[kControlStateDisabled] = value;
  else if (name == L"selectedforenormalimage") selected_fore_images_[kControlStateNormal] = value;
  else if (name == L"selectedforehotimage") selected_fore_images_[kControlStateHot] = value;
  else if (name == L"selectedtextcolor") selected_text_color_ = value;
  else if (name == L"selectednormalcolor") selected_colors_[kControlStateNormal] = value;
  else if (name == L"selectedhotcolor") selected_colors_[kControlStateHot] = value;
  else if (name == L"selectedpushedcolor") selected_colors_[kControlStatePushed] = value;
  else if (name == L"selecteddisabledcolor") selected_colors_[kControlStateDisabled] = value;
  else {
    ButtonTemplate<Base>::SetAttribute(name, value);
    return;
  }
  this->RememberAttribute(name, value);
  this->Invalidate();
}

template <typename Base>
void OptionTemplate<Base>::PaintStatusColor(Canvas& canvas) {
  ControlStateType s = this->IsEnabled() ? this->GetState() : kControlStateDisabled;
  const std::wstring& c = !selected_colors_[s].empty() ? selected_colors_[s] : selected_colors_[kControlStateNormal];
  if (!selected_ || c.empty()) {
    ButtonTemplate<Base>::PaintStatusColor(canvas);
    return;
  }
  canvas.FillRect(this->GetPos(), GlobalManager::GetColor(c));
}

template <typename Base>
void OptionTemplate<Base>::PaintStatusImage(Canvas& canvas) {
  if (!selected_) {
    ButtonTemplate<Base>::PaintStatusImage(canvas);
    return;
  }
  ControlStateType s = this->IsEnabled() ? this->GetState() : kControlStateDisabled;
  const std::wstring& img = !selected_images_[s].empty() ? selected_images_[s] : selected_images_[kControlStateNormal];
  if (!img.empty()) this->DrawImage(canvas, img);
  else ButtonTemplate<Base>::PaintStatusImage(canvas);
  const std::wstring& fore = !selected_fore_images_[s].empty() ? selected_fore_images_[s] : selected_fore_images_[kControlStateNormal];
  if (!fore.empty()) this->DrawImage(canvas, fore);
}

template <typename Base>
void OptionTemplate<Base>::PaintText(Canvas& canvas) {
  if (selected_ && !selected_text_color_.empty()) {
    TextData t = this->text_;
    t.color[kControlStateNormal] = t.color[kControlStateHot] = t.color[kControlStatePushed] = selected_text_color_;
    t.Paint(canvas, this, this->GetPos(), this->IsEnabled() ? this->GetState() : kControlStateDisabled);
    return;
  }
  ButtonTemplate<Base>::PaintText(canvas);
}

// ---------------------------------------------------------------- CheckBox

template <typename Base>
void CheckBoxTemplate<Base>::Selected(bool selected, bool trigger) {
  if (selected_ == selected) return;
  selected_ = selected;
  if (trigger) this->FireEvent(selected ? kEventSelect : kEventUnSelect);
  this->Invalidate();
}

template <typename Base>
bool CheckBoxTemplate<Base>::Activate() {
  if (!this->IsVisible() || !this->IsEnabled()) return false;
  auto weak = this->GetWeakFlag();
  Selected(!selected_, true);
  if (!weak.expired()) this->FireEvent(kEventClick);
  return true;
}

template <typename Base>
void CheckBoxTemplate<Base>::SetAttribute(const std::wstring& name, const std::wstring& value) {
  if (name == L"selected") Selected(ParseBool(value), false);
  else if (name == L"selectednormalimage") selected_images_[kControlStateNormal] = value;
  else if (name == L"selectedhotimage") selected_images_[kControlStateHot] = value;
  else if (name == L"selectedpushedimage") selected_images_[kControlStatePushed] = value;
  else if (name == L"selecteddisabledimage") selected_images_[kControlStateDisabled] = value;
  else if (name == L"selectedtextcolor") selected_text_color_ = value;
  else {
    ButtonTemplate<Base>::SetAttribute(name, value);
    return;
  }
  this->RememberAttribute(name, value);
}

template <typename Base>
void CheckBoxTemplate<Base>::PaintText(Canvas& canvas) {
  if (selected_ && !selected_text_color_.empty()) {
    TextData t = this->text_;
    t.color[kControlStateNormal] = t.color[kControlStateHot] = t.color[kControlStatePushed] = selected_text_color_;
    t.Paint(canvas, this, this->GetPos(), this->IsEnabled() ? this->GetState() : kControlStateDisabled);
    return;
  }
  ButtonTemplate<Base>::PaintText(canvas);
}

template <typename Base>
void CheckBoxTemplate<Base>::PaintStatusImage(Canvas& canvas) {
  ControlStateType s = this->IsEnabled() ? this->GetState() : kControlStateDisabled;
  if (selected_) {
    const std::wstring& img = !selected_images_[s].empty() ? selected_images_[s] : selected_images_[kControlStateNormal];
    if (!img.empty()) {
      this->DrawImage(canvas, img);
      return;
    }
  }
  ButtonTemplate<Base>::PaintStatusImage(canvas);
}

template class LabelTemplate<Control>;
template class LabelTemplate<Box>;
template class ButtonTemplate<Control>;
template class ButtonTemplate<Box>;
template class OptionTemplate<Control>;
template class OptionTemplate<Box>;
template class CheckBoxTemplate<Control>;
template class CheckBoxTemplate<Box>;

// ---------------------------------------------------------------- ListContainerElement

ListBox* ListContainerElement::GetOwner() const { return dynamic_cast<ListBox*>(GetParent()); }

void ListContainerElement::Selected(bool selected, bool trigger) {
  if (selected_ == selected) return;
  selected_ = selected;
  if (trigger) FireEvent(selected ? kEventSelect : kEventUnSelect);
  Invalidate();
}

bool ListContainerElement::Activate() {
  if (!IsVisible() || !IsEnabled()) return false;
  auto weak = GetWeakFlag();
  if (ListBox* owner = GetOwner()) owner->SelectItem(owner->GetItemIndex(this), false, true);
  else Selected(true, true);
  if (!weak.expired()) FireEvent(kEventClick);
  return true;
}

void ListContainerElement::SetAttribute(const std::wstring& name, const std::wstring& value) {
  if (name == L"hideselect") {
    hide_select_ = ParseBool(value);
    RememberAttribute(name, value);
    return;
  }
  OptionTemplate<Box>::SetAttribute(name, value);
}

void ListContainerElement::PaintStatusColor(Canvas& canvas) {
  if (selected_ && hide_select_) {
    bool was = selected_;
    selected_ = false;  // drawn as not selected
    OptionTemplate<Box>::PaintStatusColor(canvas);
    selected_ = was;
    return;
  }
  OptionTemplate<Box>::PaintStatusColor(canvas);
}

void ListContainerElement::PaintText(Canvas& canvas) {
  ListBox* owner = GetOwner();
  if (GetCount() > 0 && owner && owner->IsComboList()) return;
  OptionTemplate<Box>::PaintText(canvas);
}

void ListContainerElement::PaintStatusImage(Canvas& canvas) {
  if (selected_ && hide_select_) {
    bool was = selected_;
    selected_ = false;  // drawn as not selected
    OptionTemplate<Box>::PaintStatusImage(canvas);
    selected_ = was;
    return;
  }
  OptionTemplate<Box>::PaintStatusImage(canvas);
}

void ListContainerElement::HandleMessage(EventArgs& args) {
  if (args.Type == kEventKeyDown || args.Type == kEventMouseWheel) {
    if (ListBox* owner = GetOwner()) {
      args.pSender = owner;
      owner->HandleMessageTemplate(args);
      return;
    }
  }
  OptionTemplate<Box>::HandleMessage(args);
}

// ---------------------------------------------------------------- Progress

void Progress::SetValue(double v) {
  value_ = std::max(min_, std::min(v, max_));
  Invalidate();
}

void Progress::SetAttribute(const std::wstring& name, const std::wstring& value) {
  int v = 0;
  if (name == L"hor") horizontal_ = ParseBool(value);
  else if (name == L"min" && ParseLength(value, &v)) min_ = v;
  else if (name == L"max" && ParseLength(value, &v)) max_ = v;
  else if (name == L"value" && ParseLength(value, &v)) value_ = v;
  else if (name == L"progressimage") fore_image_ = value;
  else if (name == L"progresscolor") fore_color_ = value;
  else {
    Label::SetAttribute(name, value);
    return;
  }
  RememberAttribute(name, value);
  Invalidate();
}

void Progress::PaintStatusImage(Canvas& canvas) {
  Label::PaintStatusImage(canvas);
  if (max_ <= min_) return;
  double frac = (value_ - min_) / (max_ - min_);
  UiRect r = rect_;
  if (horizontal_) r.right = r.left + (int)(rect_.GetWidth() * frac + 0.5);
  else r.top = r.bottom - (int)(rect_.GetHeight() * frac + 0.5);
  if (r.IsEmpty()) return;
  if (!fore_color_.empty()) canvas.FillRect(r, GlobalManager::GetColor(fore_color_));
  if (!fore_image_.empty()) {
    canvas.PushClip(r);
    DrawImage(canvas, fore_image_);
    canvas.PopClip();
  }
}

// ---------------------------------------------------------------- Combo

// The drop-down list of a combo: a borderless owned window holding the combo's list; it closes
// when it loses the focus or an item is chosen.
class ComboWnd : public Window {
 public:
  explicit ComboWnd(Combo* owner) : owner_(owner), owner_flag_(owner->GetWeakFlag()) {}
  std::wstring GetWindowClassName() const override { return L"ComboWnd"; }
  void Init() {
    UiRect rc = owner_->GetPos();
    Window* w = owner_->GetWindow();
    UiRect wr = w->GetWindowRect();
    int width = owner_->drop_width_ > 0 ? owner_->drop_width_ : rc.GetWidth();
    int height = owner_->drop_height_;
    Create(w->GetHWND(), L"", WS_POPUP, WS_EX_TOOLWINDOW, true,
           UiRect(wr.left + rc.left, wr.top + rc.bottom, wr.left + rc.left + width, wr.top + rc.bottom + height));
    // The list's items name their pictures relative to the combo's window's skin folder.
    SetSkinFolderForImages(w->GetSkinFolderForImages());
    auto* root = new VBox();
    root->SetBkColor(L"#FF20202F");
    ListBox* list = owner_->list_;
    owner_->keeper_->Detach(list);
    root->Add(list);
    AttachDialog(root);
    list->AttachSelect([this](EventArgs*) {
      closing_by_select_ = true;
      Close(IDOK);
      return true;
    });
    ShowWindow(true, true);
  }
  LRESULT HandleMessage(UINT msg, WPARAM wp, LPARAM lp) override {
    if (msg == WM_KILLFOCUS && !IsClosing()) Close(IDCANCEL);
    return Window::HandleMessage(msg, wp, lp);
  }
  void OnFinalMessage(HWND hwnd) override {
    // Give the list back to the combo before the window's tree is deleted.
    if (!owner_flag_.expired()) {
      ListBox* list = owner_->list_;
      if (GetRoot()) GetRoot()->Detach(list);
      list->DetachEvent(kEventSelect);
      owner_->keeper_->Add(list);
      owner_->drop_ = nullptr;
      owner_->dropped_ = false;
      owner_->Invalidate();
      if (closing_by_select_) owner_->FireEvent(kEventSelect, owner_->GetCurSel());
    }
    Window::OnFinalMessage(hwnd);
  }

 private:
  Combo* owner_;
  std::weak_ptr<nbase::WeakFlag> owner_flag_;
  bool closing_by_select_ = false;
};

Combo::Combo() : Box(new Layout()), list_(new ListBox()), keeper_(new Box()) {
  list_->SetComboList(true);
  keeper_->Add(list_);
  text_.style = DT_LEFT_ | DT_VCENTER_ | DT_SINGLELINE_ | DT_END_ELLIPSIS_;
}

bool Combo::Add(Control* c) { return list_->Add(c); }

std::wstring Combo::GetText() const {
  int sel = list_->GetCurSel();
  if (sel < 0) return L"";
  Control* item = list_->GetItemAt(sel);
  if (auto* l = dynamic_cast<LabelTemplate<Box>*>(item)) return l->GetText();
  if (auto* l2 = dynamic_cast<LabelTemplate<Control>*>(item)) return l2->GetText();
  return L"";
}

bool Combo::SelectItem(int index, bool trigger) {
  bool ok = list_->SelectItem(index, false, false);
  if (ok && trigger) FireEvent(kEventSelect, index);
  Invalidate();
  return ok;
}

void Combo::ShowDrop(bool show) {
  if (show == dropped_) return;
  if (show) {
    if (!GetWindow()) return;
    dropped_ = true;
    auto* w = new ComboWnd(this);
    drop_ = w;
    w->Init();
  } else if (drop_) {
    drop_->Close(IDCANCEL);
  }
}

bool Combo::Activate() {
  if (!IsVisible() || !IsEnabled()) return false;
  ShowDrop(!dropped_);
  FireEvent(kEventClick);
  return true;
}

void Combo::SetAttribute(const std::wstring& name, const std::wstring& value) {
  if (name == L"dropboxsize") {
    UiSize s;
    if (ParseSize(value, &s)) {
      drop_width_ = GlobalManager::ScaleValue(s.cx);
      drop_height_ = GlobalManager::ScaleValue(s.cy);
    }
  } else if (name == L"textpadding" || name == L"font" || name == L"normaltextcolor" || name == L"align") {
    text_.SetAttribute(name, value);
  } else {
    Box::SetAttribute(name, value);
    return;
  }
  RememberAttribute(name, value);
}

void Combo::PaintText(Canvas& canvas) {
  TextData t = text_;
  t.text = GetText();
  t.Paint(canvas, this, rect_, IsEnabled() ? state_ : kControlStateDisabled);
}

}  // namespace ui
