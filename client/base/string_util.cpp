#include "base/string_util.h"

#include <windows.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>

namespace {

constexpr size_t kFormatMaxChars = 64512;  // the formatting helpers' output limit

// Rewrites a format written for the Windows C runtime into the glibc spelling, so callers keep
// the Windows meaning of each conversion. `wide` tells whether the format feeds a wide printf
// (where Windows reads "%s" as a wide string) or a narrow one.
template <typename Ch>
std::basic_string<Ch> TranslateFormat(const Ch* format, bool wide) {
  std::basic_string<Ch> out;
  if (!format) return out;
  const Ch* p = format;
  while (*p) {
    if (*p != Ch('%')) {
      out += *p++;
      continue;
    }
    out += *p++;
    if (*p == Ch('%')) {
      out += *p++;
      continue;
    }
    // Flags, width, precision.
    while (*p == Ch('-') || *p == Ch('+') || *p == Ch(' ') || *p == Ch('#') || *p == Ch('.') ||
           *p == Ch('*') || (*p >= Ch('0') && *p <= Ch('9'))) {
      out += *p++;
    }
    // Length modifier.
    enum { kNone, kH, kL, kLL, kI64, kI32, kOther } len = kNone;
    std::basic_string<Ch> other;
    if (p[0] == Ch('I') && p[1] == Ch('6') && p[2] == Ch('4')) {
      len = kI64;
      p += 3;
    } else if (p[0] == Ch('I') && p[1] == Ch('3') && p[2] == Ch('2')) {
      len = kI32;
      p += 3;
    } else if (p[0] == Ch('l') && p[1] == Ch('l')) {
      len = kLL;
      p += 2;
    } else if (p[0] == Ch('l')) {
      len = kL;
      p += 1;
    } else if (p[0] == Ch('h') && p[1] == Ch('h')) {
      len = kOther;
      other.assign(2, Ch('h'));
      p += 2;
    } else if (p[0] == Ch('h')) {
      len = kH;
      p += 1;
    } else if (p[0] == Ch('z') || p[0] == Ch('j') || p[0] == Ch('t') || p[0] == Ch('L') ||
               p[0] == Ch('q')) {
      len = kOther;
      other.assign(1, p[0]);
      p += 1;
    } else if (p[0] == Ch('I')) {
      len = kOther;  // "%Id": pointer-sized
      other.assign(1, Ch('z'));
      p += 1;
    }
    Ch conv = *p;
    if (!conv) break;
    ++p;
    switch (conv) {
      case Ch('s'):
      case Ch('c'):
        // Windows: h = narrow, l/w = wide, none = the printf's own width.
        // glibc: no modifier is narrow, "l" is wide, in both printf widths.
        if (len == kL || (len == kNone && wide)) {
          out += Ch('l');
        }
        out += conv;
        break;
      case Ch('S'):
      case Ch('C'):
        // The other width than the printf's own.
        if (!wide) out += Ch('l');
        out += (conv == Ch('S') ? Ch('s') : Ch('c'));
        break;
      case Ch('d'):
      case Ch('i'):
      case Ch('u'):
      case Ch('x'):
      case Ch('X'):
      case Ch('o'):
        if (len == kI64 || len == kLL) {
          out += Ch('l');
          out += Ch('l');
        } else if (len == kH) {
          out += Ch('h');
        } else if (len == kOther) {
          out += other;
        }  // kL and kI32: Windows long is 32-bit, read as int
        out += conv;
        break;
      default:
        if (len == kOther) out += other;
        if (len == kLL || len == kI64) {
          out += Ch('l');
          out += Ch('l');
        } else if (len == kL) {
          out += Ch('l');
        } else if (len == kH) {
          out += Ch('h');
        }
        out += conv;
        break;
    }
  }
  return out;
}

std::string VFormat(const char* format, va_list args) {
  if (!format) return std::string();
  std::string fmt = TranslateFormat<char>(format, false);
  va_list copy;
  va_copy(copy, args);
  char small[1024];
  int n = std::vsnprintf(small, sizeof small, fmt.c_str(), copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  // Only what is kept is allocated: vsnprintf cuts the output at the buffer, however long the
  // whole output would be (a huge width or argument cost a buffer of its full length before).
  size_t want = std::min(static_cast<size_t>(n), kFormatMaxChars);
  std::string out(want + 1, '\0');
  std::vsnprintf(out.data(), want + 1, fmt.c_str(), args);
  out.resize(want);
  return out;
}

std::wstring VFormatW(const wchar_t* format, va_list args) {
  if (!format) return std::wstring();
  std::wstring fmt = TranslateFormat<wchar_t>(format, true);
  {
    va_list copy;
    va_copy(copy, args);
    wchar_t small[512];
    int n = std::vswprintf(small, sizeof small / sizeof small[0], fmt.c_str(), copy);
    va_end(copy);
    if (n >= 0) return std::wstring(small, static_cast<size_t>(n));
  }
  // Too long for the small buffer (or an encoding error): format on the heap with the full limit.
  // glibc's vswprintf fails rather than truncating, so the buffer is sized one past the limit and
  // the output cut at the limit.
  const size_t cap = kFormatMaxChars + 2;
  std::unique_ptr<wchar_t[]> big(new (std::nothrow) wchar_t[cap]);
  if (!big) return std::wstring();
  std::wmemset(big.get(), 0, cap);
  va_list copy;
  va_copy(copy, args);
  int n = std::vswprintf(big.get(), cap, fmt.c_str(), copy);
  va_end(copy);
  size_t len = n >= 0 ? static_cast<size_t>(n) : std::wcslen(big.get());
  if (n < 0 && len + 1 < cap) {
    // glibc stops at the buffer end with -1; anything shorter than the buffer is a real error.
    return std::wstring();
  }
  return std::wstring(big.get(), std::min(len, kFormatMaxChars));
}

template <typename Ch>
Ch AsciiLower(Ch c) {
  return (c >= Ch('A') && c <= Ch('Z')) ? Ch(c - Ch('A') + Ch('a')) : c;
}
template <typename Ch>
Ch AsciiUpper(Ch c) {
  return (c >= Ch('a') && c <= Ch('z')) ? Ch(c - Ch('a') + Ch('A')) : c;
}

template <typename S>
S Trim(S text) {
  using Ch = typename S::value_type;
  static const Ch kSet[] = {Ch(' '), Ch('\r'), Ch('\n'), Ch('\t'), Ch(0)};
  if (text.empty()) return text;
  size_t first = text.find_first_not_of(kSet);
  if (first == S::npos) return S();
  size_t last = text.find_last_not_of(kSet);
  return text.substr(first, last - first + 1);
}

template <typename Ch>
bool NoCaseAffix(const Ch* a, const Ch* b, bool suffix) {
  if (!a || !b) return false;
  size_t la = std::char_traits<Ch>::length(a);
  size_t lb = std::char_traits<Ch>::length(b);
  if (la == 0 || lb == 0) return false;
  const Ch* shorter = la <= lb ? a : b;
  const Ch* longer = la <= lb ? b : a;
  size_t n = std::min(la, lb);
  size_t offset = suffix ? std::max(la, lb) - n : 0;
  for (size_t i = 0; i < n; ++i) {
    if (AsciiLower(shorter[i]) != AsciiLower(longer[offset + i])) return false;
  }
  return true;
}

}  // namespace

std::wstring MultiByteToWide(const char* text, int length, unsigned int codePage) {
  if (!text || length <= 0) return std::wstring();
  int need = MultiByteToWideChar(codePage, 0, text, length, nullptr, 0);
  if (need <= 0) return std::wstring();
  // The result string is the only buffer: no large stack array, whatever the length.
  std::wstring out(static_cast<size_t>(need), L'\0');
  int got = MultiByteToWideChar(codePage, 0, text, length, out.data(), need);
  if (got <= 0) return std::wstring();
  out.resize(static_cast<size_t>(got));
  return out;
}

std::string WideToMultiByte(const wchar_t* text, int length, unsigned int codePage) {
  if (!text || length <= 0) return std::string();
  int need = WideCharToMultiByte(codePage, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (need <= 0) return std::string();
  std::string out(static_cast<size_t>(need), '\0');
  int got = WideCharToMultiByte(codePage, 0, text, length, out.data(), need, nullptr, nullptr);
  if (got <= 0) return std::string();
  out.resize(static_cast<size_t>(got));
  return out;
}

std::wstring GbkToWide(const char* text) {
  if (!text) return std::wstring();
  return MultiByteToWide(text, static_cast<int>(std::strlen(text)), kCodePageGbk);
}
std::wstring GbkToWide(std::string text) { return GbkToWide(text.c_str()); }

std::string WideToGbk(const wchar_t* text) {
  if (!text) return std::string();
  return WideToMultiByte(text, static_cast<int>(std::wcslen(text)), kCodePageGbk);
}
std::string WideToGbk(std::wstring text) { return WideToGbk(text.c_str()); }

std::wstring Utf8ToWide(const char* text) {
  if (!text) return std::wstring();
  return MultiByteToWide(text, static_cast<int>(std::strlen(text)), kCodePageUtf8);
}
std::wstring Utf8ToWide(std::string text) { return Utf8ToWide(text.c_str()); }

std::string WideToUtf8(const wchar_t* text) {
  if (!text) return std::string();
  return WideToMultiByte(text, static_cast<int>(std::wcslen(text)), kCodePageUtf8);
}
std::string WideToUtf8(std::wstring text) { return WideToUtf8(text.c_str()); }

std::string Utf8ToGbk(std::string text) { return WideToGbk(Utf8ToWide(text)); }

bool IsUtf8Text(const std::string& text) {
  return text.empty() || MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                             nullptr, 0) > 0;
}

std::string FormatString(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = VFormat(format, args);
  va_end(args);
  return out;
}

std::wstring FormatWString(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::wstring out = VFormatW(format, args);
  va_end(args);
  return out;
}

std::wstring IntToWString(int32_t value) { return std::to_wstring(value); }

namespace {

template <typename Char>
int32_t DecimalPrefix(const std::basic_string<Char>& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Held at 2^31 once past it: the result is clamped to 32 bits below.
    value = std::min<int64_t>(value * 10 + (text[i] - '0'), int64_t{1} << 31);
  }
  if (negative) value = -value;
  return static_cast<int32_t>(std::min<int64_t>(value, INT32_MAX));
}

}  // namespace

int32_t DecimalPrefixToInt(const std::string& text) { return DecimalPrefix(text); }
int32_t DecimalPrefixToInt(const std::wstring& text) { return DecimalPrefix(text); }

std::string ToLowerString(const std::string& text) {
  std::string out = text;
  for (auto& c : out) c = AsciiLower(c);
  return out;
}
std::wstring ToLowerWString(const std::wstring& text) {
  std::wstring out = text;
  for (auto& c : out) c = AsciiLower(c);
  return out;
}
std::wstring ToUpperWString(const std::wstring& text) {
  std::wstring out = text;
  for (auto& c : out) c = AsciiUpper(c);
  return out;
}

std::string TrimString(std::string text) { return Trim(std::move(text)); }
std::wstring TrimWString(std::wstring text) { return Trim(std::move(text)); }

void ReplaceAllWString(std::wstring& text, const std::wstring& find, const std::wstring& put) {
  if (text.empty() || find.empty()) return;
  size_t pos = text.find(find, 0);
  while (pos != std::wstring::npos) {
    text.replace(pos, find.size(), put);
    pos = text.find(find, pos + put.size());
  }
}

int32_t ReplaceAllString(const std::string& find, const std::string& put, std::string& text) {
  if (find.empty()) return 0;
  std::string out;
  int32_t count = 0;
  size_t start = 0;
  for (size_t pos = text.find(find); pos != std::string::npos; pos = text.find(find, start)) {
    out.append(text, start, pos - start);
    out += put;
    start = pos + find.size();
    ++count;
  }
  if (count == 0) return 0;
  out.append(text, start, std::string::npos);
  text.swap(out);
  return count;
}

void SplitString(std::string text, char separator, std::vector<std::string>& out) {
  size_t start = 0;
  for (size_t pos = text.find(separator); pos != std::string::npos;
       pos = text.find(separator, start)) {
    if (pos > start) out.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
  // Only text that held a separator yields a trailing piece.
  if (start > 0 && start < text.size()) out.push_back(text.substr(start));
}

void SplitStringOrWhole(std::string text, char separator, std::vector<std::string>& out) {
  if (!text.empty() && text.find(separator) == std::string::npos) {
    out.push_back(std::move(text));
    return;
  }
  SplitString(std::move(text), separator, out);
}

void SplitFieldsInPlace(const std::string& text, char separator, std::vector<std::string>& out) {
  if (text.empty()) return;
  size_t start = 0;
  for (size_t pos = text.find(separator); pos != std::string::npos; pos = text.find(separator, start)) {
    out.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
  out.push_back(text.substr(start));
}

void SplitTrimmedString(std::string text, char separator, std::vector<std::string>& out) {
  std::string trimmed = TrimString(std::move(text));
  if (trimmed.empty()) return;
  size_t start = 0;
  for (size_t pos = trimmed.find(separator); pos != std::string::npos;
       pos = trimmed.find(separator, start)) {
    out.push_back(trimmed.substr(start, pos - start));
    start = pos + 1;
  }
  if (start > 0) out.push_back(trimmed.substr(start));
  if (out.empty()) out.push_back(trimmed);
}

void SplitWString(std::wstring text, wchar_t separator, std::vector<std::wstring>& out) {
  size_t start = 0;
  for (size_t pos = text.find(separator); pos != std::wstring::npos;
       pos = text.find(separator, start)) {
    out.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
  out.push_back(text.substr(start));
}

int32_t SplitWStringNoCase(const std::wstring& text, std::vector<std::wstring>& out,
                           const std::wstring& separator) {
  out.clear();
  std::wstring lowText = ToLowerWString(text);
  std::wstring lowSep = ToLowerWString(separator);
  size_t pos = lowSep.empty() ? std::wstring::npos : lowText.find(lowSep);
  if (pos == std::wstring::npos) {
    if (!text.empty()) out.push_back(text);
    return static_cast<int32_t>(out.size());
  }
  size_t start = 0;
  while (pos != std::wstring::npos) {
    if (pos > start) out.push_back(text.substr(start, pos - start));
    start = std::max(start, pos + lowSep.size());
    pos = lowText.find(lowSep, pos + 1);
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return static_cast<int32_t>(out.size());
}

bool StartsWithNoCaseWString(const wchar_t* a, const wchar_t* b) {
  return NoCaseAffix(a, b, false);
}
bool StartsWithNoCaseWString(const std::wstring& a, const std::wstring& b) {
  return NoCaseAffix(a.c_str(), b.c_str(), false);
}
bool EndsWithNoCaseWString(const wchar_t* a, const wchar_t* b) { return NoCaseAffix(a, b, true); }
bool EndsWithNoCaseWString(const std::wstring& a, const std::wstring& b) {
  return NoCaseAffix(a.c_str(), b.c_str(), true);
}
bool EndsWithNoCaseString(const char* a, const char* b) { return NoCaseAffix(a, b, true); }
bool EndsWithNoCaseString(const std::string& a, const std::string& b) {
  return NoCaseAffix(a.c_str(), b.c_str(), true);
}

std::string UrlEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

namespace {

int64_t DaysFromCivilDate(int64_t y, int64_t m, int64_t d) {
  // Normalise the month first (C's mktime does the same with tm_mon out of range).
  int64_t m0 = m - 1;
  y += m0 >= 0 ? m0 / 12 : -((11 - m0) / 12);
  m0 = ((m0 % 12) + 12) % 12;
  unsigned mm = static_cast<unsigned>(m0 + 1);
  int64_t yy = y - (mm <= 2);
  const int64_t era = (yy >= 0 ? yy : yy - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(yy - era * 400);
  const unsigned doy = (153 * (mm + (mm > 2 ? -3 : 9)) + 2) / 5;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468 + (d - 1);
}

}  // namespace

int64_t ParseDateTime(const std::string& text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int got = std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &year, &month, &day, &hour, &minute,
                        &second);
  if (got < 3) return kParseDateTimeFailed;  // no date in the pattern: nothing to convert
  int64_t seconds = DaysFromCivilDate(year, month, day) * 86400 + int64_t{hour} * 3600 +
                    int64_t{minute} * 60 + second;
  // Standard time of the machine's zone, daylight saving off (as the C runtime reads its zone:
  // UTC = local + Bias, + StandardBias when the zone has a StandardDate).
  TIME_ZONE_INFORMATION zone{};
  GetTimeZoneInformation(&zone);
  const int64_t bias = zone.Bias + (zone.StandardDate.wMonth != 0 ? zone.StandardBias : 0);
  return seconds + bias * 60;
}
