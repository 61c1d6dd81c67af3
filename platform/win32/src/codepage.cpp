#include "win32/codepage.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>

#include "win32/paths.h"

namespace win32 {
namespace {

constexpr wchar_t kReplacement = 0xFFFD;

// Windows' UTF-8 decoder: a well-formed sequence gives its code point; every byte that does
// not begin one (stray continuation, overlong form, surrogate, above U+10FFFF, cut short)
// gives one U+FFFD. `bad` tells whether any replacement happened.
std::wstring DecodeUtf8(std::string_view in, bool* bad) {
  std::wstring out;
  out.reserve(in.size());
  size_t i = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  while (i < in.size()) {
    unsigned char b = s[i];
    if (b < 0x80) {
      out += static_cast<wchar_t>(b);
      ++i;
      continue;
    }
    int len = 0;
    uint32_t cp = 0, min = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2, cp = b & 0x1F, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3, cp = b & 0x0F, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4, cp = b & 0x07, min = 0x10000;
    }
    bool ok = len > 0 && i + len <= in.size();
    for (int k = 1; ok && k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out += static_cast<wchar_t>(cp);
      i += static_cast<size_t>(len);
    } else {
      out += kReplacement;
      if (bad) *bad = true;
      ++i;
    }
  }
  return out;
}

std::string IconvName(UINT cp) {
  if (cp == CP_ACP || cp == CP_OEMCP || cp == 936) return "CP936";
  return "CP" + std::to_string(cp);
}

// Converts through iconv one step at a time so that a byte (or character) that cannot be
// converted is replaced and the rest goes on. False when the code page is unknown.
bool IconvToWide(UINT cp, std::string_view in, std::wstring* out, bool* bad) {
  iconv_t cd = iconv_open("WCHAR_T", IconvName(cp).c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  out->clear();
  char* ip = const_cast<char*>(in.data());
  size_t il = in.size();
  wchar_t buf[256];
  while (il > 0) {
    char* op = reinterpret_cast<char*>(buf);
    size_t ol = sizeof buf;
    size_t r = iconv(cd, &ip, &il, &op, &ol);
    out->append(buf, static_cast<size_t>(reinterpret_cast<wchar_t*>(op) - buf));
    if (r == static_cast<size_t>(-1)) {
      if (errno == E2BIG) continue;
      // A byte that starts no valid character: Windows puts the default character '?'.
      out->push_back(L'?');
      if (bad) *bad = true;
      ++ip;
      --il;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return true;
}

bool IconvFromWide(UINT cp, std::wstring_view in, char def, std::string* out, bool* used) {
  iconv_t cd = iconv_open(IconvName(cp).c_str(), "WCHAR_T");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  out->clear();
  char* ip = reinterpret_cast<char*>(const_cast<wchar_t*>(in.data()));
  size_t il = in.size() * sizeof(wchar_t);
  char buf[1024];
  while (il > 0) {
    char* op = buf;
    size_t ol = sizeof buf;
    size_t r = iconv(cd, &ip, &il, &op, &ol);
    out->append(buf, static_cast<size_t>(op - buf));
    if (r == static_cast<size_t>(-1)) {
      if (errno == E2BIG) continue;
      out->push_back(def);
      if (used) *used = true;
      ip += sizeof(wchar_t);
      il = il >= sizeof(wchar_t) ? il - sizeof(wchar_t) : 0;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return true;
}

}  // namespace

std::u16string WideToUtf16(std::wstring_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (wchar_t wc : text) {
    uint32_t c = static_cast<uint32_t>(wc);
    if (c > 0x10FFFF) c = 0xFFFD;
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

std::wstring Utf16ToWide(std::u16string_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      out += static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      out += kReplacement;
    } else {
      out += static_cast<wchar_t>(u);
    }
  }
  return out;
}

std::string WideToUtf8(std::wstring_view text) { return WideToUtf8Path(text); }
std::wstring Utf8ToWide(std::string_view text) { return DecodeUtf8(text, nullptr); }
std::wstring Utf8ToWidePath(std::string_view text) { return DecodeUtf8(text, nullptr); }

std::string WideToAnsi(std::wstring_view text) {
  std::string out;
  IconvFromWide(936, text, '?', &out, nullptr);
  return out;
}

std::wstring AnsiToWide(std::string_view text) {
  std::wstring out;
  IconvToWide(936, text, &out, nullptr);
  return out;
}

std::string MapPathA(std::string_view windows_path_ansi) {
  return MapPath(AnsiToWide(windows_path_ansi));
}

}  // namespace win32

UINT GetACP() { return 936; }

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multi, int cbMulti, LPWSTR wide,
                        int cchWide) {
  if (!multi || cbMulti == 0 || cbMulti < -1 || cchWide < 0 || (cchWide > 0 && !wide)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  size_t len = cbMulti == -1 ? strlen(multi) + 1 : static_cast<size_t>(cbMulti);
  std::string_view in(multi, len);
  std::wstring out;
  bool bad = false;
  if (codePage == CP_UTF8) {
    out = win32::DecodeUtf8(in, &bad);
  } else if (codePage == 1200 || codePage == 1201 ||
             !win32::IconvToWide(codePage, in, &out, &bad)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (bad && (flags & MB_ERR_INVALID_CHARS)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  if (cchWide == 0) return static_cast<int>(out.size());
  if (out.size() > static_cast<size_t>(cchWide)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(wide, out.data(), out.size() * sizeof(wchar_t));
  return static_cast<int>(out.size());
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int cchWide, LPSTR multi,
                        int cbMulti, LPCSTR defaultChar, BOOL* usedDefault) {
  if (!wide || cchWide == 0 || cchWide < -1 || cbMulti < 0 || (cbMulti > 0 && !multi)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (codePage == CP_UTF8 && (defaultChar || usedDefault)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  size_t len = cchWide == -1 ? wcslen(wide) + 1 : static_cast<size_t>(cchWide);
  std::wstring_view in(wide, len);
  std::string out;
  bool used = false;
  if (codePage == CP_UTF8) {
    for (wchar_t c : in) {
      uint32_t u = static_cast<uint32_t>(c);
      if (u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF)) used = true;
    }
    if (used && (flags & WC_ERR_INVALID_CHARS)) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
    out = win32::WideToUtf8Path(in);
  } else if (!win32::IconvFromWide(codePage, in, defaultChar ? *defaultChar : '?', &out,
                                   &used)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (usedDefault) *usedDefault = used ? TRUE : FALSE;
  if (cbMulti == 0) return static_cast<int>(out.size());
  if (out.size() > static_cast<size_t>(cbMulti)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(multi, out.data(), out.size());
  return static_cast<int>(out.size());
}
