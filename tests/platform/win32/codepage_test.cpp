#include "win32_fixture.h"

namespace {

std::wstring ToWide(UINT cp, const std::string& in, DWORD flags = 0) {
  int n = MultiByteToWideChar(cp, flags, in.data(), static_cast<int>(in.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  if (n > 0) MultiByteToWideChar(cp, flags, in.data(), static_cast<int>(in.size()), out.data(), n);
  return out;
}

std::string ToMulti(UINT cp, const std::wstring& in, BOOL* used = nullptr) {
  int n = WideCharToMultiByte(cp, 0, in.data(), static_cast<int>(in.size()), nullptr, 0, nullptr, used);
  std::string out(static_cast<size_t>(n), '\0');
  if (n > 0) WideCharToMultiByte(cp, 0, in.data(), static_cast<int>(in.size()), out.data(), n, nullptr, used);
  return out;
}

TEST(CodePageTest, GbkRoundTripOfChineseText) {
  const std::wstring text = L"加速器：游戏列表 ABC 123";
  std::string gbk = ToMulti(936, text);
  EXPECT_EQ(gbk.substr(0, 4), "\xBC\xD3\xCB\xD9");  // 加速
  EXPECT_EQ(ToWide(936, gbk), text);
  EXPECT_EQ(ToMulti(CP_ACP, text), gbk);  // ANSI is GBK here
  EXPECT_EQ(GetACP(), 936u);
}

TEST(CodePageTest, Cp936Byte80IsTheEuroSign) {
  EXPECT_EQ(ToWide(936, "\x80"), L"\u20AC");
  EXPECT_EQ(ToMulti(936, L"\u20AC"), "\x80");
}

TEST(CodePageTest, InvalidUtf8GivesOneReplacementPerBadByte) {
  struct Row {
    std::string in;
    std::wstring out;
  } rows[] = {
      {"a\xFF" "b", L"a\uFFFDb"},
      {"\xC3", L"\uFFFD"},                       // cut short
      {"\xE4\xB8", L"\uFFFD\uFFFD"},             // cut short, two bytes
      {"\xC0\xAF", L"\uFFFD\uFFFD"},             // overlong
      {"\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},   // surrogate
      {"\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xE4\xB8\xAD", L"中"},
      {"\xF0\x9F\x98\x80", L"\U0001F600"},       // one unit here (wchar_t is 32-bit)
  };
  for (const auto& row : rows) EXPECT_EQ(ToWide(CP_UTF8, row.in), row.out) << row.in;
  SetLastError(0);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\xFF", 2, nullptr, 0), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
}

TEST(CodePageTest, SizesAndBufferRules) {
  // -1 counts the terminating NUL.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "ab", -1, nullptr, 0), 3);
  wchar_t small[2];
  SetLastError(0);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", 3, small, 2), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "", 0, nullptr, 0), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"中", -1, nullptr, 0, nullptr, nullptr), 4);
  BOOL used = FALSE;
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"a", 1, nullptr, 0, nullptr, &used), 0);  // not allowed for UTF-8
  EXPECT_EQ(ToMulti(936, L"a\u00E9\U0001F600b", &used), "a\xA8\xA6?b");  // é is in GBK, the emoji is not
  EXPECT_TRUE(used);
}

TEST(CodePageTest, Utf16Helpers) {
  std::u16string u = win32::WideToUtf16(L"a\U0001F600");
  EXPECT_EQ(u, (std::u16string{u'a', 0xD83D, 0xDE00}));
  EXPECT_EQ(win32::Utf16ToWide(u), L"a\U0001F600");
  EXPECT_EQ(win32::Utf16ToWide(std::u16string{0xD800, u'x'}), L"\uFFFDx");
}

}  // namespace
