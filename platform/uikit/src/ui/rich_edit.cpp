#include "ui/rich_edit.h"

#include "native_window.h"
#include "ui/window.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "ui/global_manager.h"
#include "ui/parse_util.h"
#include "ui/render.h"
#include "ui/window.h"

namespace ui {

// The kit's clipboard is the Win32 clipboard of the process (CF_UNICODETEXT, UTF-16).
void Clipboard::SetText(const std::wstring& text) {
  if (!OpenClipboard(nullptr)) return;
  EmptyClipboard();
  std::u16string u = win32::WideToUtf16(text);
  HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, (u.size() + 1) * 2);
  memcpy(GlobalLock(mem), u.c_str(), (u.size() + 1) * 2);
  GlobalUnlock(mem);
  SetClipboardData(CF_UNICODETEXT, mem);
  CloseClipboard();
}
std::wstring Clipboard::GetText() {
  std::string bytes;
  if (!win32::GetClipboardUnicodeBytes(&bytes)) return L"";
  return win32::Utf16ToWide(std::u16string_view(reinterpret_cast<const char16_t*>(bytes.data()), bytes.size() / 2));
}
void Clipboard::Clear() {
  if (!OpenClipboard(nullptr)) return;
  EmptyClipboard();
  CloseClipboard();
}
bool Clipboard::HasText() { return IsClipboardFormatAvailable(CF_UNICODETEXT); }

RichEdit::RichEdit() { padding_ = UiRect(4, 2, 4, 2); }

std::wstring RichEdit::Normalize(const std::wstring& text) const {
  std::wstring out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    wchar_t c = text[i];
    if (c == L'\r') {
      if (i + 1 < text.size() && text[i + 1] == L'\n') ++i;
      c = L'\n';
    }
    if (c == L'\n' && !multi_line_) continue;  // one line: breaks are dropped
    out += c;
  }
  return out;
}

void RichEdit::SetText(const std::wstring& text) {
  std::wstring t = Normalize(text);
  if (limit_ > 0 && (int)t.size() > limit_) t.resize(limit_);
  bool changed = t != text_;
  text_ = t;
  caret_ = (int)text_.size();
  sel_start_ = sel_end_ = caret_;
  if (fixed_.cy == DUI_LENGTH_AUTO || fixed_.cx == DUI_LENGTH_AUTO) Arrange();
  Invalidate();
  if (changed) FireEvent(kEventTextChange);
}

void RichEdit::AppendText(const std::wstring& text) {
  SetSel(-1, -1);
  ReplaceSel(text, false);
}

void RichEdit::SetSel(long start, long end) {
  long n = (long)text_.size();
  if (start == -1 && end == -1) {
    sel_start_ = sel_end_ = n;  // caret to the end
  } else if (start < 0) {
    sel_start_ = sel_end_ = caret_;
  } else {
    if (end < 0 || end > n) end = n;
    if (start > n) start = n;
    sel_start_ = std::min(start, end);
    sel_end_ = std::max(start, end);
  }
  caret_ = (int)sel_end_;
  Invalidate();
}

std::wstring RichEdit::GetSelText() const { return text_.substr(sel_start_, sel_end_ - sel_start_); }

void RichEdit::DeleteSelection() {
  if (sel_end_ > sel_start_) text_.erase(sel_start_, sel_end_ - sel_start_);
  caret_ = (int)sel_start_;
  sel_end_ = sel_start_;
}

void RichEdit::InsertText(const std::wstring& raw) {
  std::wstring t = Normalize(raw);
  DeleteSelection();
  if (limit_ > 0) {
    int room = limit_ - (int)text_.size();
    if (room <= 0) return;
    if ((int)t.size() > room) t.resize(room);
  }
  text_.insert(caret_, t);
  caret_ += (int)t.size();
  sel_start_ = sel_end_ = caret_;
}

void RichEdit::ReplaceSel(const std::wstring& text, bool) {
  std::wstring before = text_;
  InsertText(text);
  if (fixed_.cy == DUI_LENGTH_AUTO) Arrange();
  Invalidate();
  if (before != text_) FireEvent(kEventTextChange);
}

bool RichEdit::Copy() {
  if (sel_end_ <= sel_start_ || password_) return false;
  Clipboard::SetText(GetSelText());
  return true;
}

bool RichEdit::Cut() {
  if (read_only_ || !Copy()) return false;
  ReplaceSel(L"", true);
  return true;
}

bool RichEdit::Paste() {
  if (read_only_ || !Clipboard::HasText()) return false;
  ReplaceSel(Clipboard::GetText(), true);
  return true;
}

UiSize RichEdit::GetNaturalSize(int width, int) {
  uint32_t style = multi_line_ ? (word_wrap_ ? uint32_t(DT_WORDBREAK_) : 0u) : uint32_t(DT_SINGLELINE_);
  int inner = std::max(1, width - padding_.left - padding_.right);
  UiSize s = MeasureText(text_.empty() ? L" " : text_, GlobalManager::GetPangoFont(font_), inner, style);
  return UiSize{s.cx + padding_.left + padding_.right, s.cy + padding_.top + padding_.bottom};
}

UiSize RichEdit::EstimateContent(UiSize available) {
  int w = fixed_.cx > 0 ? fixed_.cx : available.cx;
  return GetNaturalSize(w, 0);
}

void RichEdit::SetAttribute(const std::wstring& name, const std::wstring& value) {
  if (name == L"multiline") multi_line_ = ParseBool(value);
  else if (name == L"wordwrap") word_wrap_ = ParseBool(value);
  else if (name == L"readonly") read_only_ = ParseBool(value);
  else if (name == L"password") password_ = ParseBool(value);
  else if (name == L"wantreturn") want_return_ = ParseBool(value);
  else if (name == L"prompttext") prompt_ = value;
  else if (name == L"prompttextid") prompt_ = GlobalManager::GetString(value);
  else if (name == L"promptcolor") prompt_color_ = value;
  else if (name == L"limittext") {
    int v;
    if (ParseLength(value, &v)) limit_ = v;
  } else if (name == L"font") font_ = value;
  else if (name == L"normaltextcolor" || name == L"textcolor") text_color_ = value;
  else if (name == L"text") SetText(value);
  else if (name == L"textpadding") {
    UiRect r;
    if (ParseRect(value, &r)) { GlobalManager::ScaleRect(r); padding_ = r; }
  } else if (name == L"vscrollbar" || name == L"autovscroll" || name == L"hscrollbar" ||
             name == L"autohscroll" || name == L"rich" || name == L"wantctrlreturn" ||
             name == L"wanttab" || name == L"align") {
    // Accepted: scrolling follows the caret here.
  } else {
    Control::SetAttribute(name, value);
    return;
  }
  RememberAttribute(name, value);
  Invalidate();
}

void RichEdit::HandleMessage(EventArgs& args) {
  switch (args.Type) {
    case kEventSetFocus:
    case kEventKillFocus:
      // The display's input method composes text only while an editable field has the focus.
      if (Window* w = GetWindow())
        if (NativeWindow* n = w->native()) n->SetTextInput(args.Type == kEventSetFocus && !read_only_);
      Invalidate();
      return;
    case kEventMouseButtonDown:
      SetFocus();
      SetSel(-1, -1);
      return;
    case kEventChar: {
      wchar_t ch = args.chKey ? args.chKey : (wchar_t)args.wParam;
      if (ch == 1) { SelAll(); return; }       // Ctrl+A
      if (ch == 3) { Copy(); return; }         // Ctrl+C
      if (ch == 24) { Cut(); return; }         // Ctrl+X
      if (ch == 22) { Paste(); return; }       // Ctrl+V
      if (read_only_) return;
      if (ch == L'\r' || ch == L'\n') {
        if (multi_line_) ReplaceSel(L"\n", true);
        else FireEvent(kEventReturn);
        return;
      }
      if (ch == L'\b') {
        if (sel_end_ == sel_start_ && caret_ > 0) sel_start_ = caret_ - 1;
        if (sel_end_ > sel_start_) ReplaceSel(L"", true);
        return;
      }
      if (ch < 0x20) return;
      ReplaceSel(std::wstring(1, ch), true);
      return;
    }
    case kEventKeyDown: {
      WPARAM key = args.wParam;
      int n = (int)text_.size();
      if (key == VK_LEFT) SetSel(std::max(0, caret_ - 1), std::max(0, caret_ - 1));
      else if (key == VK_RIGHT) SetSel(std::min(n, caret_ + 1), std::min(n, caret_ + 1));
      else if (key == VK_HOME) SetSel(0, 0);
      else if (key == VK_END) SetSel(-1, -1);
      else if (key == VK_DELETE && !read_only_) {
        if (sel_end_ == sel_start_ && caret_ < n) sel_end_ = caret_ + 1;
        if (sel_end_ > sel_start_) ReplaceSel(L"", true);
      }
      return;
    }
    default:
      Control::HandleMessage(args);
  }
}

void RichEdit::PaintText(Canvas& canvas) {
  UiRect rc = rect_;
  rc.Deflate(padding_);
  bool empty = text_.empty();
  std::wstring shown = password_ ? std::wstring(text_.size(), L'*') : text_;
  if (empty && !prompt_.empty()) {
    canvas.DrawText(prompt_, rc, GlobalManager::GetPangoFont(font_), GlobalManager::GetColor(prompt_color_),
                    multi_line_ ? DT_WORDBREAK_ : (DT_SINGLELINE_ | DT_VCENTER_), false);
  }
  uint32_t style = multi_line_ ? (word_wrap_ ? uint32_t(DT_WORDBREAK_) : 0u) : uint32_t(DT_SINGLELINE_ | DT_VCENTER_);
  // Multi-line text keeps its end in view (a log view shows the newest lines).
  UiRect text_rc = rc;
  if (multi_line_) {
    UiSize need = MeasureText(shown.empty() ? L" " : shown, GlobalManager::GetPangoFont(font_), rc.GetWidth(), style);
    if (need.cy > rc.GetHeight()) text_rc.top = rc.bottom - need.cy;
    text_rc.bottom = text_rc.top + std::max(need.cy, rc.GetHeight());
  }
  if (sel_end_ > sel_start_ && !password_ && !multi_line_) {
    UiSize a = MeasureText(shown.substr(0, sel_start_), GlobalManager::GetPangoFont(font_), 0, DT_SINGLELINE_);
    UiSize b = MeasureText(shown.substr(0, sel_end_), GlobalManager::GetPangoFont(font_), 0, DT_SINGLELINE_);
    canvas.FillRect(UiRect(rc.left + a.cx, rc.top, rc.left + b.cx, rc.bottom), GlobalManager::GetColor(sel_color_));
  }
  canvas.PushClip(rc);
  if (!empty) canvas.DrawText(shown, text_rc, GlobalManager::GetPangoFont(font_), GlobalManager::GetColor(text_color_), style, false);
  if (IsCaretVisible()) {
    UiSize before = MeasureText(shown.substr(0, caret_), GlobalManager::GetPangoFont(font_), 0, DT_SINGLELINE_);
    UiSize line = MeasureText(L"Ag", GlobalManager::GetPangoFont(font_), 0, DT_SINGLELINE_);
    int x = rc.left + (multi_line_ ? 0 : before.cx);
    int y = multi_line_ ? rc.top : rc.top + (rc.GetHeight() - line.cy) / 2;
    canvas.FillRect(UiRect(x, y, x + 1, y + line.cy), GlobalManager::GetColor(text_color_));
    if (Window* w = GetWindow())
      if (NativeWindow* n = w->native()) n->SetCaretRect(UiRect(x, y, x + 1, y + line.cy));
  }
  canvas.PopClip();
}

}  // namespace ui
