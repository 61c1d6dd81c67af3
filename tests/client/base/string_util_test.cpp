#include "base/string_util.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "../../support/machine_zone.h"
#include "../../support/scoped_machine_root.h"

namespace {

using Pieces = std::vector<std::string>;
using WPieces = std::vector<std::wstring>;

TEST(SplitString, Table) {
  struct Row {
    std::string text;
    char sep;
    Pieces expected;
  };
  const Row rows[] = {
      {"a,,b", ',', {"a", "b"}}, {"abc", ',', {}},       {",a,", ',', {"a"}},
      {"", ',', {}},             {"a,b", ',', {"a", "b"}}, {",,", ',', {}},
      {"x\ny\n", '\n', {"x", "y"}},
  };
  for (const Row& row : rows) {
    Pieces out;
    SplitString(row.text, row.sep, out);
    EXPECT_EQ(out, row.expected) << row.text;
  }
  Pieces kept = {"old"};
  SplitString("p,q", ',', kept);  // appends, never clears
  EXPECT_EQ(kept, (Pieces{"old", "p", "q"}));
}

TEST(SplitTrimmedString, Table) {
  struct Row {
    std::string text;
    Pieces expected;
  };
  const Row rows[] = {
      {" a,,b ", {"a", "", "b"}}, {"abc", {"abc"}}, {" \t\r\n", {}}, {"", {}},
      {"a,b,", {"a", "b", ""}},   {",", {"", ""}},
  };
  for (const Row& row : rows) {
    Pieces out;
    SplitTrimmedString(row.text, ',', out);
    EXPECT_EQ(out, row.expected) << row.text;
  }
}

TEST(SplitStringOrWhole, Table) {
  struct Row {
    std::string text;
    Pieces expected;
  };
  const Row rows[] = {
      {"5", {"5"}},        {" ", {" "}},           {"", {}},          {"5,7", {"5", "7"}},
      {",5,,7,", {"5", "7"}}, {",,", {}},          {"a\nb", {"a\nb"}},
  };
  for (const Row& row : rows) {
    Pieces out;
    SplitStringOrWhole(row.text, ',', out);
    EXPECT_EQ(out, row.expected) << row.text;
  }
  Pieces kept = {"old"};
  SplitStringOrWhole("p", ',', kept);  // appends, never clears
  EXPECT_EQ(kept, (Pieces{"old", "p"}));
}

TEST(SplitFieldsInPlace, Table) {
  struct Row {
    std::string text;
    Pieces expected;
  };
  const Row rows[] = {
      {"a\x01\x01" "b", {"a", "", "b"}}, {"a", {"a"}},          {"", {}},
      {"\x01", {"", ""}},               {"a\x01", {"a", ""}}, {"\x01" "b", {"", "b"}},
  };
  for (const Row& row : rows) {
    Pieces out;
    SplitFieldsInPlace(row.text, '\x01', out);
    EXPECT_EQ(out, row.expected) << row.text;
  }
}

TEST(DecimalPrefixToInt, Table) {
  struct Row {
    std::string text;
    int32_t expected;
  };
  const Row rows[] = {
      {"42", 42},
      {"  \t\n-17abc", -17},
      {"+8", 8},
      {"abc", 0},
      {"", 0},
      {"- 3", 0},
      {"12 34", 12},
      {"2147483647", INT32_MAX},
      {"2147483648", INT32_MAX},
      {"99999999999999999999", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"-99999999999999999999", INT32_MIN},
      {std::string("7\0" "8", 3), 7},
      {"0x1F", 0},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(DecimalPrefixToInt(row.text), row.expected) << row.text;
    EXPECT_EQ(DecimalPrefixToInt(Utf8ToWide(row.text)), row.expected) << row.text;
  }
  EXPECT_EQ(DecimalPrefixToInt(std::wstring(L"\u3000" L"5")), 0);  // only ASCII white space is skipped
}

TEST(SplitWString, Table) {
  struct Row {
    std::wstring text;
    WPieces expected;
  };
  const Row rows[] = {
      {L"a,b,", {L"a", L"b", L""}}, {L"", {L""}}, {L"abc", {L"abc"}}, {L",,", {L"", L"", L""}},
  };
  for (const Row& row : rows) {
    WPieces out;
    SplitWString(row.text, L',', out);
    EXPECT_EQ(out, row.expected);
  }
}

TEST(SplitWStringNoCase, Table) {
  struct Row {
    std::wstring text, sep;
    WPieces expected;
  };
  const Row rows[] = {
      {L"OneANDtwo", L"and", {L"One", L"two"}},
      {L"abc", L"x", {L"abc"}},
      {L"", L"x", {}},
      {L"XaXXbX", L"x", {L"a", L"b"}},
      {L"a--B--c", L"--", {L"a", L"B", L"c"}},
  };
  for (const Row& row : rows) {
    WPieces out = {L"stale"};
    int32_t n = SplitWStringNoCase(row.text, out, row.sep);
    EXPECT_EQ(out, row.expected) << row.text.size();
    EXPECT_EQ(n, static_cast<int32_t>(row.expected.size()));
  }
}

TEST(Trim, Table) {
  EXPECT_EQ(TrimString(" \t\r\n \n"), "");
  EXPECT_EQ(TrimString(""), "");
  EXPECT_EQ(TrimString("\t a b \r\n"), "a b");
  EXPECT_EQ(TrimString("\va\v"), "\va\v");  // only the four characters of the set
  EXPECT_EQ(TrimWString(L"  keep  inner  "), L"keep  inner");
  EXPECT_EQ(TrimWString(L"\r\n"), L"");
}

TEST(Replace, Table) {
  std::wstring w = L"aa";
  ReplaceAllWString(w, L"a", L"aa");
  EXPECT_EQ(w, L"aaaa");
  w = L"x.log and y.log";
  ReplaceAllWString(w, L".log", L"[1] .log");
  EXPECT_EQ(w, L"x[1] .log and y[1] .log");
  w = L"abc";
  ReplaceAllWString(w, L"", L"z");
  EXPECT_EQ(w, L"abc");

  struct Row {
    std::string find, put, text, expected;
    int32_t count;
  };
  const Row rows[] = {
      {"aa", "b", "aaaaa", "bba", 2},   {"", "x", "abc", "abc", 0}, {"a", "", "banana", "bnn", 3},
      {"an", "AN", "banana", "bANANa", 2}, {"q", "z", "abc", "abc", 0},
  };
  for (const Row& row : rows) {
    std::string text = row.text;
    EXPECT_EQ(ReplaceAllString(row.find, row.put, text), row.count) << row.text;
    EXPECT_EQ(text, row.expected);
  }
}

TEST(Case, AsciiOnly) {
  EXPECT_EQ(ToLowerString("AbC\xC3\x89Z"), "abc\xC3\x89z");
  EXPECT_EQ(ToLowerWString(L"ÀBC中"), L"Àbc中");
  EXPECT_EQ(ToUpperWString(L"àbc中z"), L"àBC中Z");
}

TEST(Affixes, Table) {
  EXPECT_TRUE(StartsWithNoCaseWString(L"ABC", L"abcdef"));
  EXPECT_TRUE(StartsWithNoCaseWString(L"abcdef", L"ABC"));
  EXPECT_TRUE(StartsWithNoCaseWString(L"abc", L"ABC"));
  EXPECT_FALSE(StartsWithNoCaseWString(L"abd", L"abcdef"));
  EXPECT_FALSE(StartsWithNoCaseWString(L"", L"abc"));
  EXPECT_FALSE(StartsWithNoCaseWString(static_cast<const wchar_t*>(nullptr), L"abc"));
  EXPECT_TRUE(EndsWithNoCaseWString(L"Setup.EXE", L".exe"));
  EXPECT_TRUE(EndsWithNoCaseWString(L".exe", L"Setup.EXE"));
  EXPECT_FALSE(EndsWithNoCaseWString(L"Setup.EXE", L".ex"));
  EXPECT_FALSE(EndsWithNoCaseWString(L"a", L""));
  EXPECT_TRUE(EndsWithNoCaseString("game.DLL", "dll"));
  EXPECT_FALSE(EndsWithNoCaseString("game.dll", "exe"));
  EXPECT_FALSE(EndsWithNoCaseString(nullptr, "x"));
}

TEST(UrlEncode, AllBytes) {
  EXPECT_EQ(UrlEncode("a b~"), "a%20b~");
  EXPECT_EQ(UrlEncode(""), "");
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  std::string expected;
  const std::string plain =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~";
  for (int b = 0; b < 256; ++b) {
    if (plain.find(static_cast<char>(b)) != std::string::npos && b != 0) {
      expected += static_cast<char>(b);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", b);
      expected += hex;
    }
  }
  EXPECT_EQ(UrlEncode(all), expected);
  EXPECT_EQ(UrlEncode("\xE4"), "%E4");
  EXPECT_EQ(UrlEncode(std::string(1, '\0')), "%00");
}

TEST(Format, WindowsConversionsAndLimit) {
  EXPECT_EQ(FormatString("%s=%d", "k", -5), "k=-5");
  EXPECT_EQ(FormatString("%S|%ls", L"wide", L"also"), "wide|also");
  EXPECT_EQ(FormatString("%I64d %lld", int64_t{1} << 40, -1LL), "1099511627776 -1");
  EXPECT_EQ(FormatString("%ld %lu %lx", int32_t{-7}, uint32_t{7}, uint32_t{255}), "-7 7 ff");
  EXPECT_EQ(FormatString("%5.2f|%-3d|%%|%c", 3.14159, 4, 'z'), " 3.14|4  |%|z");
  EXPECT_EQ(FormatWString(L"%s=%d", L"wide", 3), L"wide=3");
  EXPECT_EQ(FormatWString(L"%S|%hs|%ls", "n1", "n2", L"w"), L"n1|n2|w");
  EXPECT_EQ(FormatWString(L"%c%C", L'中', 'a'), L"中a");
  EXPECT_EQ(FormatWString(L"%I64u", uint64_t{18446744073709551615ULL}), L"18446744073709551615");
  EXPECT_EQ(IntToWString(-2147483647 - 1), L"-2147483648");

  std::string longText(70000, 'x');
  std::string cut = FormatString("%s!", longText.c_str());
  EXPECT_EQ(cut.size(), 64512u);
  EXPECT_EQ(cut, std::string(64512, 'x'));
  EXPECT_EQ(FormatString("%s", std::string(64512, 'y').c_str()).size(), 64512u);
  std::wstring wideLong(70000, L'w');
  std::wstring wcut = FormatWString(L"%s!", wideLong.c_str());
  EXPECT_EQ(wcut, std::wstring(64512, L'w'));
  std::wstring exact = FormatWString(L"%s", std::wstring(64512, L'v').c_str());
  EXPECT_EQ(exact, std::wstring(64512, L'v'));
  std::wstring mid = FormatWString(L"%s", std::wstring(3000, L'm').c_str());
  EXPECT_EQ(mid, std::wstring(3000, L'm'));
}

TEST(ParseDateTime, NormalisesAndFailsDefined) {
  win32::SetLocalZoneOffsetForTest(480);  // UTC+8
  EXPECT_EQ(ParseDateTime("2020-02-30 10:00:00"), ParseDateTime("2020-03-01 10:00:00"));
  EXPECT_EQ(ParseDateTime("2020-03-01 10:00:00"), 1583028000);  // 02:00 UTC
  EXPECT_EQ(ParseDateTime("2020-03-01"), 1583028000 - 10 * 3600);
  EXPECT_EQ(ParseDateTime("2021-13-01 00:00:00"), ParseDateTime("2022-01-01 00:00:00"));
  EXPECT_EQ(ParseDateTime("1970-01-01 08:00:00"), 0);
  EXPECT_EQ(ParseDateTime("not a date"), kParseDateTimeFailed);
  EXPECT_EQ(ParseDateTime(""), kParseDateTimeFailed);
  EXPECT_EQ(ParseDateTime("2020-05"), kParseDateTimeFailed);
  win32::SetLocalZoneOffsetForTest(0);
  EXPECT_EQ(ParseDateTime("2020-03-01 10:00:00"), 1583056800);
  win32::ClearLocalZoneOffsetForTest();
}

// The service's date texts are read as the machine's local time: its zone record decides (China
// Standard Time on a fresh machine), with daylight saving off, whatever TZ the process has.
TEST(ParseDateTime, ReadsTheMachinesZoneWhateverTheProcessZone) {
  kestest::ScopedMachineRoot machine("parse");
  DYNAMIC_TIME_ZONE_INFORMATION eastern = kestest::FixedZone(L"Eastern Standard Time", 300);
  eastern.DaylightBias = -60;
  eastern.StandardDate = {0, 11, 0, 1, 2, 0, 0, 0};  // first Sunday of November
  eastern.DaylightDate = {0, 3, 0, 2, 2, 0, 0, 0};   // second Sunday of March
  struct Row {
    std::optional<DYNAMIC_TIME_ZONE_INFORMATION> zone;  // none: the fresh machine's
    const char* text;
    int64_t utc;
  };
  const Row rows[] = {
      {std::nullopt, "2026-12-15 20:04:40", 1797336280},  // 12:04:40 UTC
      {kestest::FixedZone(L"Tokyo Standard Time", -540), "2026-12-15 21:04:40", 1797336280},
      {eastern, "2026-12-15 07:04:40", 1797336280},
      {eastern, "2026-07-04 07:00:00", 1783166400},  // summer, read as standard time: 12:00 UTC
  };
  for (const char* process_zone : {"UTC0", "NPT-5:45"}) {
    kestest::ScopedProcessZone tz(process_zone);
    for (const Row& row : rows) {
      if (row.zone) kestest::SetMachineZone(*row.zone);
      else std::remove((machine.path() + "/machine/timezone").c_str());
      EXPECT_EQ(ParseDateTime(row.text), row.utc) << process_zone << " " << row.text;
    }
  }
}

TEST(Conversions, GbkRoundTripAndUtf8) {
  const std::wstring chinese = L"中文测试，加速器";
  std::string gbk = WideToGbk(chinese);
  EXPECT_EQ(gbk.substr(0, 4), "\xD6\xD0\xCE\xC4");
  EXPECT_EQ(GbkToWide(gbk), chinese);
  EXPECT_EQ(GbkToWide(gbk.c_str()), chinese);
  std::string utf8 = WideToUtf8(chinese);
  EXPECT_EQ(utf8.substr(0, 3), "\xE4\xB8\xAD");
  EXPECT_EQ(Utf8ToWide(utf8), chinese);
  EXPECT_EQ(Utf8ToGbk(utf8), gbk);
  EXPECT_EQ(MultiByteToWide(gbk.data(), static_cast<int>(gbk.size()), kCodePageGbk), chinese);
  EXPECT_EQ(WideToMultiByte(chinese.data(), static_cast<int>(chinese.size()), kCodePageUtf8),
            utf8);
}

TEST(Conversions, InvalidUtf8AndEmptyInputs) {
  EXPECT_EQ(Utf8ToWide(std::string("a\xFF" "b")), L"a\xFFFD" L"b");
  EXPECT_EQ(Utf8ToWide(std::string("\xC0\xAF" "z")), L"\xFFFD\xFFFD" L"z");  // overlong
  EXPECT_EQ(GbkToWide(static_cast<const char*>(nullptr)), L"");
  EXPECT_EQ(GbkToWide(""), L"");
  EXPECT_EQ(WideToGbk(static_cast<const wchar_t*>(nullptr)), "");
  EXPECT_EQ(Utf8ToWide(std::string("ab\0cd", 5)), L"ab");  // up to the first NUL
  EXPECT_EQ(MultiByteToWide("abc", 0, kCodePageUtf8), L"");
}

TEST(Conversions, LargeTextsUseTheHeap) {
  // 300000 characters: far beyond any stack buffer of the Windows form.
  std::wstring big(300000, L'汉');
  std::string gbk = WideToGbk(big);
  EXPECT_EQ(gbk.size(), 600000u);
  EXPECT_EQ(GbkToWide(gbk), big);
  std::string utf8 = WideToUtf8(big);
  EXPECT_EQ(utf8.size(), 900000u);
  EXPECT_EQ(Utf8ToWide(utf8), big);
}

}  // namespace
