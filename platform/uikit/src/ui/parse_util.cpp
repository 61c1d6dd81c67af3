#include "ui/parse_util.h"

#include <cwchar>
#include "win32/codepage.h"

namespace ui {

bool ParseInts(const std::wstring& text, std::vector<int>* out) {
  out->clear();
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = text.find(L',', i);
    if (j == std::wstring::npos) j = text.size();
    std::wstring piece = text.substr(i, j - i);
    size_t a = piece.find_first_not_of(L" \t");
    size_t b = piece.find_last_not_of(L" \t");
    if (a == std::wstring::npos) return false;
    piece = piece.substr(a, b - a + 1);
    wchar_t* end = nullptr;
    long v = wcstol(piece.c_str(), &end, 10);
    if (!end || *end != 0) return false;
    out->push_back((int)v);
    i = j + 1;
    if (j == text.size()) break;
  }
  return !out->empty();
}

bool ParseRect(const std::wstring& text, UiRect* rc) {
  std::vector<int> v;
  if (!ParseInts(text, &v) || v.size() != 4) return false;
  *rc = UiRect(v[0], v[1], v[2], v[3]);
  return true;
}

bool ParseSize(const std::wstring& text, UiSize* sz) {
  std::vector<int> v;
  if (!ParseInts(text, &v) || v.size() != 2) return false;
  *sz = UiSize{v[0], v[1]};
  return true;
}

bool ParseBool(const std::wstring& text) { return text == L"true"; }

bool ParseLength(const std::wstring& text, int* out) {
  if (text == L"auto") { *out = DUI_LENGTH_AUTO; return true; }
  if (text == L"stretch") { *out = DUI_LENGTH_STRETCH; return true; }
  std::vector<int> v;
  if (!ParseInts(text, &v) || v.size() != 1 || v[0] < 0) return false;
  *out = v[0];
  return true;
}

std::string ToUtf8(const std::wstring& w) { return win32::WideToUtf8(w); }
std::wstring FromUtf8(const std::string& s) { return win32::Utf8ToWide(s); }

}  // namespace ui
