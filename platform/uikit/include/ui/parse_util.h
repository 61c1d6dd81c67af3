// Small parsers for attribute values (internal to the kit).
#pragma once
#include <string>
#include <vector>
#include "ui/ui_types.h"

namespace ui {

// Integers separated by commas (blanks allowed); false when a piece is not a number.
bool ParseInts(const std::wstring& text, std::vector<int>* out);
bool ParseRect(const std::wstring& text, UiRect* rc);   // "l,t,r,b"
bool ParseSize(const std::wstring& text, UiSize* sz);   // "cx,cy"
bool ParseBool(const std::wstring& text);               // "true" only
// A length: a number, "auto" or "stretch"; false when none of these.
bool ParseLength(const std::wstring& text, int* out);
std::string ToUtf8(const std::wstring& w);
std::wstring FromUtf8(const std::string& s);

}  // namespace ui
