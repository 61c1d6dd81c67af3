// The game list file: loading, and rewriting as golden bytes in a temporary executable folder.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>

#include "base/string_util.h"
#include "win32/debug.h"

#include "game.h"
#include "gamepath_fixture.h"

namespace {

Game MakeGame(int32_t id, std::wstring name, std::wstring folder, std::wstring relative) {
  Game game;
  game.game_id = id;
  game.reg_name = std::move(name);
  game.reg_loaclpath = std::move(folder);
  game.reg_relativepath = std::move(relative);
  return game;
}

struct GoldenRow {
  const char* name;
  std::string input;
  Game record;        // saved with SaveGamePath
  bool save_result;
  std::string output;  // exact bytes afterwards; empty: the input left byte-identical
};

// A literal's bytes, NULs included.
template <size_t N>
std::string WithNul(const char (&text)[N]) {
  return std::string(text, N - 1);
}

void PrintTo(const GoldenRow& row, std::ostream* os) { *os << row.name; }

const Game kFoo = MakeGame(105, L"Foo Game", L"C:\\Games\\Foo", L"bin\\foo.exe");
const char kFooInfo[] =
    R"("info":{"reg_loaclpath":"C:\\Games\\Foo","reg_name":"Foo Game","reg_relativepath":"bin\\foo.exe"})";

std::vector<GoldenRow> GoldenRows() {
  return {
      {"IndentedWithCommentsBecomesOneSortedLine",
       "// games shipped with the client\r\n"
       "[\r\n"
       "  {\r\n"
       "    \"game_id\": 105, /* Foo */\r\n"
       "    \"info\": {\r\n"
       "      \"reg_relativepath\": \"bin\\\\foo.exe\",\r\n"
       "      \"reg_name\": \"Foo Game\",\r\n"
       "      \"reg_loaclpath\": \"\",\r\n"
       "      \"game_plate\": \"\"\r\n"
       "    }\r\n"
       "  }\r\n"
       "]\r\n",
       kFoo, true,
       R"([{"game_id":105,"info":{"game_plate":"","reg_loaclpath":"C:\\Games\\Foo","reg_name":"Foo Game","reg_relativepath":"bin\\foo.exe"}}])"
       "\r\n"},
      {"ByteOrderMarkAndTrailingCommentAccepted",
       "\xEF\xBB\xBF[{\"game_id\":105}]\n// end of list\n", kFoo, true,
       std::string(R"([{"game_id":105,)") + kFooInfo + "}]\r\n"},
      {"MissingInfoGainsItsKeys", R"([{"game_id":105}])", kFoo, true,
       std::string(R"([{"game_id":105,)") + kFooInfo + "}]\r\n"},
      {"NullInfoGainsItsKeys", R"([{"game_id":105,"info":null}])", kFoo, true,
       std::string(R"([{"game_id":105,)") + kFooInfo + "}]\r\n"},
      {"StringAndRealIdsMatch",
       R"([{"game_id":"105"},{"game_id":105.9},{"game_id":106,"info":{"reg_loaclpath":"keep"}}])",
       kFoo, true,
       std::string(R"([{"game_id":"105",)") + kFooInfo + R"(},{"game_id":105.9,)" + kFooInfo +
           R"(},{"game_id":106,"info":{"reg_loaclpath":"keep"}}])" + "\r\n"},
      {"DuplicateIdsBothRewritten", R"([{"game_id":105},{"game_id":1},{"game_id":105}])", kFoo,
       true,
       std::string(R"([{"game_id":105,)") + kFooInfo + R"(},{"game_id":1},{"game_id":105,)" +
           kFooInfo + "}]\r\n"},
      {"GamePlateAndUnknownMembersKept",
       R"([{"zeta":[1,2,{"b":null,"a":true}],"game_id":105,"alpha":-1.5e300,)"
       R"("info":{"game_plate":"Steam","extra":"x","reg_loaclpath":"old"}}])",
       kFoo, true,
       R"([{"alpha":-1.5e+300,"game_id":105,"info":{"extra":"x","game_plate":"Steam",)"
       R"("reg_loaclpath":"C:\\Games\\Foo","reg_name":"Foo Game","reg_relativepath":"bin\\foo.exe"},)"
       R"("zeta":[1,2,{"a":true,"b":null}]}])"
       "\r\n"},
      {"NonAsciiStaysRawUtf8",
       "[{\"game_id\":9,\"title\":\"caf\\u00e9\",\"info\":{\"reg_name\":\"\xe6\xb8\xb8\xe6\x88\x8f\"}}]",
       MakeGame(9, L"\u6e38\u620f", L"D:\\\u6e38\u620f", L"a.exe"), true,
       "[{\"game_id\":9,\"info\":{\"reg_loaclpath\":\"D:\\\\\xe6\xb8\xb8\xe6\x88\x8f\",\"reg_name\":"
       "\"\xe6\xb8\xb8\xe6\x88\x8f\",\"reg_relativepath\":\"a.exe\"},\"title\":\"caf\xc3\xa9\"}]\r\n"},
      {"ControlCharactersEscaped", "[{\"game_id\":1,\"note\":\"a\\u0001b\\nc\\\"d\\/e\\u007f\"}]",
       MakeGame(2, L"x", L"y", L"z"), true,
       "[{\"game_id\":1,\"note\":\"a\\u0001b\\nc\\\"d/e\x7f\"}]\r\n"},
      {"OddElementsKeptUnchanged", R"([1,"x",null,[105],{"game_id":105}])", kFoo, true,
       std::string(R"([1,"x",null,[105],{"game_id":105,)") + kFooInfo + "}]\r\n"},
      {"InfoOfAnotherShapeKept", R"([{"game_id":105,"info":"odd"},{"game_id":105}])", kFoo, true,
       std::string(R"([{"game_id":105,"info":"odd"},{"game_id":105,)") + kFooInfo + "}]\r\n"},
      {"UnparsableLeftUntouched", "[{\"game_id\":105,\r\n", kFoo, false, ""},
      {"TrailingTextIsUnparsable", "[{\"game_id\":105}] trailing", kFoo, false, ""},
      {"TopLevelObjectLeftUntouched", R"({"game_id":105})", kFoo, false, ""},
      {"EmptyFileLeftUntouched", "", kFoo, false, ""},
      // A NUL ends the JSON reader's input and Ctrl-Z a text-mode read: what follows would be
      // dropped by a rewrite, so such a file is not whole JSON and stays as it is.
      {"NulAfterTheArrayLeftUntouched", WithNul("[{\"game_id\":105}]\0[{\"game_id\":7}]"),
       kFoo, false, ""},
      {"NulInsideAStringLeftUntouched", WithNul("[{\"game_id\":105,\"n\":\"a\0b\"}]"), kFoo,
       false, ""},
      {"CtrlZInsideLeftUntouched", "[{\"game_id\":105}]\x1a[{\"game_id\":7}]", kFoo, false, ""},
      {"DeepNestingDoesNotCrash", std::string(5000, '[') + std::string(5000, ']'), kFoo, false, ""},
  };
}

class GoldenFileTest : public GamePathFixture, public ::testing::WithParamInterface<GoldenRow> {};

TEST_P(GoldenFileTest, SaveGivesExactBytes) {
  const GoldenRow& row = GetParam();
  WriteBytes(GameFile(), row.input);
  EXPECT_EQ(row.record.SaveGamePath(), row.save_result);
  std::string expected = row.output.empty() ? row.input : row.output;
  EXPECT_EQ(ReadBytes(GameFile()), expected);
  // No temporary file stays behind.
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(app_)) {
    ++entries;
    EXPECT_EQ(entry.path().filename(), "game_path.json");
  }
  EXPECT_EQ(entries, 1);
}

INSTANTIATE_TEST_SUITE_P(Rows, GoldenFileTest, ::testing::ValuesIn(GoldenRows()),
                         [](const auto& info) { return std::string(info.param.name); });

class GameFileTest : public GamePathFixture {};

TEST_F(GameFileTest, LoadReadsEntriesInFileOrderWithTrimmedTexts) {
  WriteBytes(GameFile(),
             "[ // two games and an odd element\r\n"
             "{\"game_id\":\"105\",\"info\":{\"reg_name\":\"  Foo\\t\\r\\n\","
             "\"reg_relativepath\":\"\\n bin\\\\foo.exe \",\"reg_loaclpath\":\" C:\\\\F \","
             "\"game_plate\":\" Steam\"}},\r\n"
             "7,\r\n"
             "{\"game_id\":-3.7,\"info\":{\"reg_name\":5,\"game_plate\":null}},\r\n"
             "{\"info\":\"odd\"}\r\n"
             "]\r\n");
  ASSERT_TRUE(LoadGamePathList());
  const std::vector<Game>& list = GlobalGameList();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].game_id, 105);
  EXPECT_EQ(list[0].reg_name, L"Foo");
  EXPECT_EQ(list[0].reg_relativepath, L"bin\\foo.exe");
  EXPECT_EQ(list[0].reg_loaclpath, L"C:\\F");
  EXPECT_EQ(list[0].game_plate, L"Steam");
  EXPECT_EQ(list[1].game_id, -3);
  EXPECT_EQ(list[1].reg_name, L"");
  EXPECT_EQ(list[1].game_plate, L"");
  EXPECT_EQ(list[2].game_id, 0);
  EXPECT_EQ(list[2].reg_name, L"");
}

TEST_F(GameFileTest, LoadedRecordIsWrittenBackTrimmed) {
  WriteBytes(GameFile(),
             R"([{"game_id":3,"info":{"reg_name":" Foo\t","reg_relativepath":"\r\na.exe "}}])");
  ASSERT_TRUE(LoadGamePathList());
  ASSERT_EQ(GlobalGameList().size(), 1u);
  Game game = GlobalGameList()[0];
  game.reg_loaclpath = L"E:\\Foo";
  ASSERT_TRUE(game.SaveGamePath());
  EXPECT_EQ(ReadBytes(GameFile()),
            R"([{"game_id":3,"info":{"reg_loaclpath":"E:\\Foo","reg_name":"Foo","reg_relativepath":"a.exe"}}])"
            "\r\n");
}

TEST_F(GameFileTest, RewritesBuildOnTheFileAsItIsNow) {
  WriteBytes(GameFile(), R"([{"game_id":1},{"game_id":2}])");
  ASSERT_TRUE(MakeGame(1, L"A", L"C:\\A", L"").SaveGamePath());
  ASSERT_TRUE(MakeGame(2, L"B", L"C:\\B", L"").SaveGamePath());
  EXPECT_EQ(ReadBytes(GameFile()),
            R"([{"game_id":1,"info":{"reg_loaclpath":"C:\\A","reg_name":"A","reg_relativepath":""}},)"
            R"({"game_id":2,"info":{"reg_loaclpath":"C:\\B","reg_name":"B","reg_relativepath":""}}])"
            "\r\n");
  // Someone else changes the file between two rewrites: the next rewrite starts from that.
  WriteBytes(GameFile(), R"([{"game_id":2,"info":{"game_plate":"Epic"}},{"game_id":3}])");
  ASSERT_TRUE(MakeGame(3, L"C", L"C:\\C", L"").SaveGamePath());
  EXPECT_EQ(ReadBytes(GameFile()),
            R"([{"game_id":2,"info":{"game_plate":"Epic"}},)"
            R"({"game_id":3,"info":{"reg_loaclpath":"C:\\C","reg_name":"C","reg_relativepath":""}}])"
            "\r\n");
  // ... and a file that stops parsing stops the rewrites, untouched.
  WriteBytes(GameFile(), "[{");
  EXPECT_FALSE(MakeGame(3, L"C", L"C:\\D", L"").SaveGamePath());
  EXPECT_EQ(ReadBytes(GameFile()), "[{");
}

TEST_F(GameFileTest, EmptyArrayLoads) {
  WriteBytes(GameFile(), " [ ] ");
  GlobalGameList().push_back(MakeGame(1, L"stale", L"", L""));
  EXPECT_TRUE(LoadGamePathList());
  EXPECT_TRUE(GlobalGameList().empty());
}

TEST_F(GameFileTest, UnloadableFilesFailToLoad) {
  for (const char* content : {"[{", "{}", "\"text\"", "", "[1] x"}) {
    WriteBytes(GameFile(), content);
    EXPECT_FALSE(LoadGamePathList()) << content;
    EXPECT_TRUE(GlobalGameList().empty()) << content;
  }
  std::filesystem::remove(GameFile());
  EXPECT_FALSE(LoadGamePathList());
}

TEST_F(GameFileTest, DeletedFileIsNotRecreated) {
  WriteBytes(GameFile(), R"([{"game_id":105}])");
  ASSERT_TRUE(LoadGamePathList());
  std::filesystem::remove(GameFile());
  EXPECT_FALSE(kFoo.SaveGamePath());
  EXPECT_FALSE(std::filesystem::exists(GameFile()));
  EXPECT_TRUE(std::filesystem::is_empty(app_));
}

TEST_F(GameFileTest, WriteNextToExeNeverCreatesAndRefusesEmptyText) {
  EXPECT_FALSE(WriteFileNextToExe("game_path.json", "[]\n"));
  EXPECT_FALSE(std::filesystem::exists(GameFile()));
  WriteBytes(GameFile(), "old");
  EXPECT_FALSE(WriteFileNextToExe("game_path.json", ""));
  EXPECT_EQ(ReadBytes(GameFile()), "old");
  EXPECT_TRUE(WriteFileNextToExe("game_path.json", "a\nb\n"));
  EXPECT_EQ(ReadBytes(GameFile()), "a\r\nb\r\n");
}

TEST_F(GameFileTest, ReadNextToExeUsesTextMode) {
  WriteBytes(GameFile(), "a\r\nb\r\n");
  std::string content;
  ASSERT_TRUE(ReadFileNextToExe("game_path.json", &content));
  EXPECT_EQ(content, "a\nb\n");
  EXPECT_FALSE(ReadFileNextToExe("missing.json", &content));
}

TEST_F(GameFileTest, FileNamedInOtherCaseIsRewrittenUnderItsOwnName) {
  std::string spelled = app_ + "/Game_Path.JSON";
  WriteBytes(spelled, R"([{"game_id":105}])");
  ASSERT_TRUE(kFoo.SaveGamePath());
  EXPECT_EQ(ReadBytes(spelled), std::string(R"([{"game_id":105,)") + kFooInfo + "}]\r\n");
  EXPECT_FALSE(std::filesystem::exists(GameFile()));
}

TEST_F(GameFileTest, NulOrCtrlZFailsToLoad) {
  for (std::string content : {WithNul("[{\"game_id\":1}]\0"), std::string("[\x1a]")}) {
    WriteBytes(GameFile(), content);
    EXPECT_FALSE(LoadGamePathList());
    EXPECT_EQ(ReadBytes(GameFile()), content);
  }
}

TEST_F(GameFileTest, ReadOnlyFileIsLeftAsItIsAndSaid) {
  const std::string input = R"([{"game_id":105}])";
  WriteBytes(GameFile(), input);
  std::filesystem::permissions(GameFile(), std::filesystem::perms::owner_read |
                                               std::filesystem::perms::group_read |
                                               std::filesystem::perms::others_read);
  std::wstring said;
  win32::SetDebugOutputSink([&](const std::wstring& text) { said += text; });
  EXPECT_FALSE(kFoo.SaveGamePath());
  EXPECT_FALSE(WriteFileNextToExe("game_path.json", "[]\n"));
  win32::SetDebugOutputSink(nullptr);
  EXPECT_EQ(ReadBytes(GameFile()), input);
  EXPECT_EQ(std::filesystem::status(GameFile()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                std::filesystem::perms::others_read);
  EXPECT_NE(said.find(L"read-only"), std::wstring::npos) << WideToUtf8(said);
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(app_)) {
    ++entries;
    EXPECT_EQ(entry.path().filename(), "game_path.json");
  }
  EXPECT_EQ(entries, 1);
}

TEST_F(GameFileTest, ReplacementKeepsTheFilesMode) {
  WriteBytes(GameFile(), R"([{"game_id":105}])");
  std::filesystem::permissions(GameFile(), std::filesystem::perms::owner_read |
                                               std::filesystem::perms::owner_write);
  ASSERT_TRUE(kFoo.SaveGamePath());
  EXPECT_EQ(std::filesystem::status(GameFile()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(GameFileTest, SymbolicLinkIsFollowedAndKept) {
  // Relative and absolute link targets, the second through a link to a link.
  std::filesystem::create_directories(dir_ + "/data");
  const std::string real = dir_ + "/data/games.json";
  WriteBytes(real, R"([{"game_id":105}])");
  std::filesystem::create_symlink("../data/games.json", GameFile());
  ASSERT_TRUE(kFoo.SaveGamePath());
  EXPECT_TRUE(std::filesystem::is_symlink(GameFile()));
  EXPECT_EQ(std::filesystem::read_symlink(GameFile()), "../data/games.json");
  EXPECT_EQ(ReadBytes(real), std::string(R"([{"game_id":105,)") + kFooInfo + "}]\r\n");

  std::filesystem::remove(GameFile());
  std::filesystem::create_symlink(dir_ + "/data/link.json", GameFile());
  std::filesystem::create_symlink(real, dir_ + "/data/link.json");
  WriteBytes(real, R"([{"game_id":105}])");
  ASSERT_TRUE(WriteFileNextToExe("game_path.json", "[]\n"));
  EXPECT_TRUE(std::filesystem::is_symlink(GameFile()));
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ + "/data/link.json"));
  EXPECT_EQ(ReadBytes(real), "[]\r\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ + "/data"),
                          std::filesystem::directory_iterator()),
            2);  // no temporary file left beside the target

  // A link to nothing is a missing file: nothing is created.
  std::filesystem::remove(real);
  EXPECT_FALSE(kFoo.SaveGamePath());
  EXPECT_FALSE(std::filesystem::exists(real));
}

TEST_F(GameFileTest, MembersTheSearchDoesNotChangeKeepTheirBytes) {
  // "游戏\启动.exe" in GBK, and a name in GBK with blanks around it: not UTF-8, so they load
  // as replacement characters, but a rewrite gives back their own bytes (trimmed).
  const std::string gbk_path = "\xd3\xce\xcf\xb7\\\\\xc6\xf4\xb6\xaf.exe";
  const std::string gbk_name = "\xd3\xce\xcf\xb7";
  WriteBytes(GameFile(), "[{\"game_id\":8,\"info\":{\"reg_name\":\" " + gbk_name +
                             " \",\"reg_relativepath\":\"" + gbk_path + "\",\"game_plate\":\"\xff\"}}]");
  ASSERT_TRUE(LoadGamePathList());
  ASSERT_EQ(GlobalGameList().size(), 1u);
  Game game = GlobalGameList()[0];
  EXPECT_NE(game.reg_relativepath.find(L'\uFFFD'), std::wstring::npos);
  game.reg_loaclpath = L"D:\\\u6e38\u620f";  // a found folder is written as UTF-8
  ASSERT_TRUE(game.SaveGamePath());
  EXPECT_EQ(ReadBytes(GameFile()),
            "[{\"game_id\":8,\"info\":{\"game_plate\":\"\xff\",\"reg_loaclpath\":\"D:\\\\\xe6\xb8\xb8\xe6\x88\x8f\","
            "\"reg_name\":\"" + gbk_name + "\",\"reg_relativepath\":\"" + gbk_path + "\"}}]\r\n");
  // A text that really changed is written as the record's UTF-8.
  game.reg_relativepath = L"a.exe";
  ASSERT_TRUE(game.SaveGamePath());
  EXPECT_NE(ReadBytes(GameFile()).find("\"reg_relativepath\":\"a.exe\""), std::string::npos);
}

// The file is read element by element; whatever the whole-document reader accepts as an array
// must load, and be rewritten exactly as that reader's document would be, and nothing else.
TEST_F(GameFileTest, ElementReadingAgreesWithTheWholeDocumentReader) {
  const char* const inputs[] = {
      "[]", " [ ] ", "[1]", "[1,]", "[1,2,]", "[,1]", "[1,,2]", "[/*c*/]", "[1,/*c*/]",
      "[1/*c*/]", "[1 /* ] , [ */ ,2]", "[1, // , ]\n 2]", "// head\n[1]\n// tail", "[1] // tail",
      "[1] /* open", "[1 2]", "[{}}]", "[1]]", "[", "]", "[1", "{}", "1",
      "[\"a\\\"],[{\",{\"k\":\"}]\"}]", "[[1,[2,{\"a\":[3]}]],{\"b\":{\"c\":[]}}]",
      "\xEF\xBB\xBF[1]", "[\xEF\xBB\xBF" "1]", "[{\"game_id\":105,\"info\":{}}/*x*/,{\"game_id\":\"105\"}]",
      "[\"a\",]", "[{\"a\":1,}]", "[1e400]", "[tru]", "[true,false,null,-0.5]", "[\"\\u00e9\\ud83d\\ude00\"]",
      "[\"\\q\"]", "['a']", "[1]\n\n", "[/* a */ 1 /* b */]",
  };
  for (const char* input : inputs) {
    Json::Value whole;
    bool expected = ParseGamePathJson(input, &whole) && whole.isArray();
    WriteBytes(GameFile(), input);
    EXPECT_EQ(LoadGamePathList(), expected) << input;
    Game other = MakeGame(999, L"n", L"f", L"r");  // in no element: the document as it is
    EXPECT_EQ(other.SaveGamePath(), expected) << input;
    EXPECT_EQ(ReadBytes(GameFile()), expected ? WriteCompactJson(whole) + "\r\n" : std::string(input))
        << input;
  }
}

TEST(GameIdTest, ReadingRules) {
  struct Row {
    const char* json;
    int32_t id;
  } rows[] = {
      {R"({"game_id":105})", 105},
      {R"({"game_id":"105"})", 105},
      {R"({"game_id":" -12abc"})", -12},
      {R"({"game_id":"+7"})", 7},
      {R"({"game_id":"abc"})", 0},
      {R"({"game_id":""})", 0},
      {R"({"game_id":105.9})", 105},
      {R"({"game_id":-3.7})", -3},
      {R"({"game_id":1e20})", INT_MAX},
      {R"({"game_id":-1e20})", INT_MIN},
      {R"({"game_id":"99999999999"})", INT_MAX},
      {R"({"game_id":18446744073709551615})", INT_MAX},
      {R"({"game_id":true})", 0},
      {R"({"game_id":null})", 0},
      {R"({"game_id":[5]})", 0},
      {R"({"other":5})", 0},
      {R"([105])", 0},
  };
  for (const Row& row : rows) {
    Json::Value value;
    ASSERT_TRUE(ParseGamePathJson(row.json, &value)) << row.json;
    EXPECT_EQ(ReadGameId(value), row.id) << row.json;
  }
}

TEST(CompactJsonTest, RealsRoundTripAndStayReal) {
  Json::Value value;
  ASSERT_TRUE(ParseGamePathJson(R"([3.0,0.1,-0.0,1e-7,123456789012345678901234567890])", &value));
  EXPECT_EQ(WriteCompactJson(value), "[3.0,0.1,-0.0,1e-07,1.2345678901234568e+29]");
}

}  // namespace
