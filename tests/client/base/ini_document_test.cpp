#include "base/ini_document.h"

#include "machine_root.h"

namespace {

using Entries = std::vector<std::pair<std::wstring, std::wstring>>;
struct ExpectedSection {
  std::wstring name;
  Entries entries;
};

struct ParseRow {
  const char* name;
  std::string text;
  bool result;
  std::vector<ExpectedSection> sections;
};

void PrintTo(const ParseRow& row, std::ostream* os) { *os << row.name; }

class IniParseTest : public ::testing::TestWithParam<ParseRow> {};

TEST_P(IniParseTest, TextToDocument) {
  const ParseRow& row = GetParam();
  IniDocument doc;
  doc.sections.push_back(IniSection{L"stale", {}});  // Parse replaces what was there
  EXPECT_EQ(doc.Parse(row.text), row.result);
  ASSERT_EQ(doc.sections.size(), row.sections.size());
  for (size_t i = 0; i < row.sections.size(); ++i) {
    EXPECT_EQ(doc.sections[i].name, row.sections[i].name) << i;
    EXPECT_EQ(doc.sections[i].entries, row.sections[i].entries) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, IniParseTest,
    ::testing::Values(
        ParseRow{"Empty", "", false, {}},
        ParseRow{"OneLineWithoutLineFeed", "[a]", false, {}},
        ParseRow{"Basic", "[main]\nk=v\n", true, {{L"main", {{L"k", L"v"}}}}},
        ParseRow{"CrLf", "[main]\r\nk=v\r\n", true, {{L"main", {{L"k", L"v"}}}}},
        ParseRow{"BlanksInSectionAndKey", "[ Main Sect ]\nkey = value\n", true,
                 {{L"MainSect", {{L"key ", L"value"}}}}},
        ParseRow{"CommentWithBrackets", "#[notsection]\n;x=y\n[s]\n", true, {{L"s", {}}}},
        ParseRow{"LetterAndBracketIsEmptyName", "x]\nk=v\n", true, {{L"", {{L"k", L"v"}}}}},
        ParseRow{"EqualsInValueAndEmptyValue", "[u]\nurl=a=b\nk=\nz==q\n", true,
                 {{L"u", {{L"url", L"a=b"}, {L"z", L"q"}}}}},
        ParseRow{"QuotedValue", "[q]\nk=\"quoted value\"\n", true,
                 {{L"q", {{L"k", L"quoted value"}}}}},
        ParseRow{"BlankBeforeQuote", "[q]\nk= \"v\"\n", true, {{L"q", {{L"k", L"\"v"}}}}},
        ParseRow{"OneQuote", "[q]\nk=\"\n", true, {{L"q", {{L"k", L""}}}}},
        ParseRow{"PairsBeforeFirstSectionDropped", "a=1\n[s]\nb=2\nb=3\n", true,
                 {{L"s", {{L"b", L"2"}, {L"b", L"3"}}}}},
        ParseRow{"ValueEndingInBracketOpensSection", "[s]\nkey=[x]\n", true,
                 {{L"s", {}}, {L"ey=[x", {}}}},
        ParseRow{"HighBytesLeaveSectionNamesNotValues",
                 "[\xE4\xB8\xAD" "cn]\n\xE5\x90\x8D=\xE5\x80\xBC\n", true,
                 {{L"cn", {{L"名", L"值"}}}}},
        ParseRow{"LineWithoutEqualsIgnored", "[s]\njunk\nk=v\n", true, {{L"s", {{L"k", L"v"}}}}},
        ParseRow{"TwoSectionsInOrder", "[b]\n\n\n[a]\nx=1\n", true, {{L"b", {}}, {L"a", {{L"x", L"1"}}}}}),
    [](const ::testing::TestParamInfo<ParseRow>& info) { return std::string(info.param.name); });

TEST(CleanIniLine, DropsBlanksControlsAndHighBytes) {
  EXPECT_EQ(CleanIniLine(" [ a b\t]\r"), "[ab]");
  EXPECT_EQ(CleanIniLine("k\x01" "=\x7F" "v\xE4"), "k=v");
  EXPECT_EQ(CleanIniLine(" \r\n"), "");
}

class ReadFileToStringTest : public testroot::MachineRootTest {};

TEST_F(ReadFileToStringTest, TextModeGivesOnlyTheBytesRead) {
  testroot::WriteBytes(Linux(L"C:\\data\\a.txt"), "a\r\nb\r\n");
  std::string content = ReadFileToString(L"C:\\data\\a.txt");
  EXPECT_EQ(content, "a\nb\n");  // no zero tail for the CR bytes the read dropped
}

TEST_F(ReadFileToStringTest, CtrlZEndsTheReadAndMissingOrEmptyGiveEmpty) {
  testroot::WriteBytes(Linux(L"C:\\data\\z.txt"), std::string("ab\x1A" "cd", 5));
  EXPECT_EQ(ReadFileToString(L"C:\\data\\z.txt"), "ab");
  EXPECT_EQ(ReadFileToString(L"C:\\data\\missing.txt"), "");
  testroot::WriteBytes(Linux(L"C:\\data\\empty.txt"), "");
  EXPECT_EQ(ReadFileToString(L"C:\\data\\empty.txt"), "");
  std::string binary;
  for (int i = 0; i < 300; ++i) binary += static_cast<char>('a' + i % 26);
  testroot::WriteBytes(Linux(L"C:\\data\\big.txt"), binary);
  EXPECT_EQ(ReadFileToString(L"C:\\data\\big.txt"), binary);
}

TEST_F(ReadFileToStringTest, ReadThenParse) {
  testroot::WriteBytes(Linux(L"C:\\data\\layout.ini"), "[lang_cn]\r\ntitle =\"加速\"\r\n");
  IniDocument doc;
  ASSERT_TRUE(doc.Parse(ReadFileToString(L"C:\\data\\layout.ini")));
  ASSERT_EQ(doc.sections.size(), 1u);
  EXPECT_EQ(doc.sections[0].name, L"lang_cn");
  EXPECT_EQ(doc.sections[0].entries, (Entries{{L"title ", L"加速"}}));
}

}  // namespace
