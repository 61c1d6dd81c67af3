// RichEdit: the kit's text box, single or multi-line.
//
// Text is wide; line breaks are LF, CR LF or CR (each one break). Attributes: "multiline",
// "wordwrap", "readonly", "prompttext"/"promptcolor" (shown while empty), "limittext" (most
// characters), "font", "normaltextcolor", "text", "password", "wantreturn". Keys: characters
// (WM_CHAR), Backspace, Delete, arrows, Home, End, Ctrl+A/C/X/V (the kit's clipboard, which the
// win32 clipboard calls share), Return (a break when multi-line, else the return event).
// Text changes raise the text-change event. SetSel/ReplaceSel work as EM_EXSETSEL and
// EM_REPLACESEL: (-1, -1) puts the caret at the end.
#pragma once
#include <string>
#include "ui/controls.h"

namespace ui {

class RichEdit : public Control {
 public:
  RichEdit();
  std::wstring GetType() const override { return L"RichEdit"; }
  std::wstring GetText() const { return text_; }
  void SetText(const std::wstring& text);
  void AppendText(const std::wstring& text);
  int GetTextLength() const { return (int)text_.size(); }
  void SetSel(long start, long end);  // -1 as start clears the selection; end -1 = the end
  void GetSel(long& start, long& end) const { start = sel_start_; end = sel_end_; }
  std::wstring GetSelText() const;
  void ReplaceSel(const std::wstring& text, bool can_undo);
  void SetReadOnly(bool ro) { read_only_ = ro; }
  bool IsReadOnly() const { return read_only_; }
  bool IsMultiLine() const { return multi_line_; }
  void SetMultiLine(bool m) { multi_line_ = m; }
  void SetLimitText(int limit) { limit_ = limit; }
  int GetLimitText() const { return limit_; }
  void SetPromptText(const std::wstring& t) { prompt_ = t; Invalidate(); }
  void SetFont(const std::wstring& f) { font_ = f; Invalidate(); }
  bool Copy();
  bool Cut();
  bool Paste();
  void SelAll() { SetSel(0, -1); }
  // Height the text needs at `width` pixels (wrapped when multi-line).
  UiSize GetNaturalSize(int width, int height);
  int GetCaretPos() const { return caret_; }
  bool IsCaretVisible() const { return IsFocused() && !read_only_; }

  void SetAttribute(const std::wstring& name, const std::wstring& value) override;
  void HandleMessage(EventArgs& args) override;
  UiSize EstimateContent(UiSize available) override;
  void PaintText(Canvas& canvas) override;

 private:
  void InsertText(const std::wstring& text);
  void DeleteSelection();
  std::wstring Normalize(const std::wstring& text) const;
  std::wstring text_, prompt_, font_, text_color_ = L"#FFFFFFFF", prompt_color_ = L"#FF888888";
  std::wstring sel_color_ = L"#804A90E2";
  long sel_start_ = 0, sel_end_ = 0;
  int caret_ = 0;
  bool multi_line_ = false, word_wrap_ = true, read_only_ = false, password_ = false;
  bool want_return_ = false;
  int limit_ = 0;  // 0: no limit
  UiRect padding_;
};

// The kit's clipboard of this process (UTF-32 text); the GTK backend mirrors it to the display's.
class Clipboard {
 public:
  static void SetText(const std::wstring& text);
  static std::wstring GetText();
  static void Clear();
  static bool HasText();
};

}  // namespace ui
