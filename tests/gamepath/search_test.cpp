// The registry scan of the search manager, in process, with a callback that records events.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "base/string_util.h"
#include "game.h"
#include "gamepath_fixture.h"
#include "gamesearchmgr.h"
#include "registry_fixture.h"

namespace {

Game NamedGame(int32_t id, std::wstring name, std::wstring plate = L"") {
  Game game;
  game.game_id = id;
  game.reg_name = std::move(name);
  game.game_plate = std::move(plate);
  return game;
}

struct ScanRow {
  const char* name;
  std::vector<UninstallEntry> registry;
  std::vector<Game> games;
  std::vector<std::string> events;  // "game <id> <folder>", "launcher <name> <folder>", "done", "exit"
};

void PrintTo(const ScanRow& row, std::ostream* os) { *os << row.name; }

std::vector<ScanRow> ScanRows() {
  const std::wstring long_text(260, L'x');
  const std::wstring fitting_text(259, L'y');
  return {
      {"DisplayNameMatchesWithoutCase",
       {{L"FooGame_is1", {{L"DisplayName", L"FOO game"}, {L"InstallLocation", L"C:\\Foo"}}}},
       {NamedGame(105, L"Foo Game")},
       {"game 105 C:\\Foo", "done", "exit"}},
      {"InstallSourceWhenNoLocation",
       {{L"a", {{L"DisplayName", L"Foo"}, {L"InstallSource", L"D:\\Src"}, {L"DisplayIcon", L"E:\\i\\x.ico"}}}},
       {NamedGame(1, L"foo")},
       {"game 1 D:\\Src", "done", "exit"}},
      {"EmptyLocationCountsAsMissing",
       {{L"a", {{L"DisplayName", L"Foo"}, {L"InstallLocation", L""}, {L"InstallSource", L"D:\\Src"}}}},
       {NamedGame(1, L"Foo")},
       {"game 1 D:\\Src", "done", "exit"}},
      {"DisplayIconFolderLast",
       {{L"a", {{L"DisplayName", L"Foo"}, {L"DisplayIcon", L"C:\\Games\\Foo\\foo.exe,0"}}}},
       {NamedGame(1, L"Foo")},
       {"game 1 C:\\Games\\Foo", "done", "exit"}},
      {"QuotedDisplayIcon",
       {{L"a", {{L"DisplayName", L"Foo"}, {L"DisplayIcon", L"\"C:\\Games\\Foo\\foo.exe\",0"}}}},
       {NamedGame(1, L"Foo")},
       {"game 1 C:\\Games\\Foo", "done", "exit"}},
      {"IconWithoutFolderIsNotFound",
       {{L"a", {{L"DisplayName", L"Foo"}, {L"DisplayIcon", L"foo.exe"}}}},
       {NamedGame(1, L"Foo")},
       {"done", "exit"}},
      {"NonTextValuesAreSkipped",
       {{L"a", {{L"DisplayName", L"Foo"}, {L"InstallLocation", L"", REG_DWORD},
                {L"InstallSource", L"D:\\A\0B", REG_MULTI_SZ}, {L"DisplayIcon", L"F:\\G\\g.exe"}}}},
       {NamedGame(1, L"Foo")},
       {"game 1 F:\\G", "done", "exit"}},
      {"TooLongValueCountsAsMissing",
       {{L"a", {{L"DisplayName", L"Foo"}, {L"InstallLocation", long_text}, {L"InstallSource", L"S"}}},
        {L"b", {{L"DisplayName", L"Bar"}, {L"InstallLocation", fitting_text}}}},
       {NamedGame(1, L"Foo"), NamedGame(2, L"Bar")},
       {"game 1 S", "game 2 " + std::string(259, 'y'), "done", "exit"}},
      {"ExpandableValueIsExpanded",
       {{L"a", {{L"DisplayName", L"Foo"}, {L"InstallLocation", L"%ORRIKEL_TEST_APPS%\\Foo", REG_EXPAND_SZ}}}},
       {NamedGame(1, L"Foo")},
       {"game 1 D:\\Apps\\Foo", "done", "exit"}},
      {"LaunchersRecordedUnderOwnSpelling",
       {{L"STEAM", {{L"DisplayName", L"Steam"}, {L"InstallLocation", L"C:\\Steam"}}},
        {L"battle.NET", {{L"DisplayName", L"Battle.net"}, {L"DisplayIcon", L"C:\\BN\\bn.exe"}}},
        {L"Origin", {{L"InstallLocation", L"C:\\Origin"}}},  // no DisplayName: not recorded
        {L"Epic", {{L"DisplayName", L"Foo"}, {L"InstallLocation", L"C:\\Epic"}}},
        {L"Steamworks", {{L"DisplayName", L"Steamworks"}, {L"InstallLocation", L"C:\\W"}}}},
       {NamedGame(1, L"Foo", L"Steam")},  // a launcher subkey never matches a game
       {"launcher battle.NET C:\\BN", "launcher Epic C:\\Epic", "launcher STEAM C:\\Steam", "done",
        "exit"}},
      {"TwoGamesOneNameFirstTakesIt",
       {{L"a", {{L"DisplayName", L"Foo"}, {L"InstallLocation", L"C:\\Foo"}}}},
       {NamedGame(1, L"Foo"), NamedGame(2, L"FOO")},
       {"game 1 C:\\Foo", "done", "exit"}},
      {"TwoSubkeysOneGameInEnumerationOrder",
       {{L"zeta", {{L"DisplayName", L"Foo"}, {L"InstallLocation", L"C:\\Z"}}},
        {L"Alpha", {{L"DisplayName", L"Foo"}, {L"InstallLocation", L"C:\\A"}}}},
       {NamedGame(1, L"Foo")},
       {"game 1 C:\\A", "game 1 C:\\Z", "done", "exit"}},
      {"EmptyDisplayNameMatchesNoGame",
       {{L"a", {{L"DisplayName", L""}, {L"InstallLocation", L"C:\\X"}}}},
       {NamedGame(1, L"", L"Steam")},
       {"done", "exit"}},
      {"NothingFound",
       {{L"a", {{L"DisplayName", L"Other"}, {L"InstallLocation", L"C:\\X"}}}},
       {NamedGame(1, L"Foo")},
       {"done", "exit"}},
      {"OnlyThe32BitViewIsSeen",
       {{L"in32", {{L"DisplayName", L"Foo"}, {L"InstallLocation", L"C:\\32"}}, KEY_WOW64_32KEY},
        {L"in64", {{L"DisplayName", L"Bar"}, {L"InstallLocation", L"C:\\64"}}, KEY_WOW64_64KEY}},
       {NamedGame(1, L"Foo"), NamedGame(2, L"Bar")},
       {"game 1 C:\\32", "done", "exit"}},
      {"MissingUninstallKeyEndsWithoutScanDone", {}, {NamedGame(1, L"Foo")}, {"exit"}},
  };
}

class ScanTest : public GamePathFixture, public ::testing::WithParamInterface<ScanRow> {};

TEST_P(ScanTest, ReportsFoldersInOrder) {
  const ScanRow& row = GetParam();
  setenv("ORRIKEL_TEST_APPS", "D:\\Apps", 1);
  WriteUninstallEntries(row.registry);
  std::vector<std::string> events;
  CGameSearchMgr<Game> mgr([&](uint32_t type, void* data) {
    switch (type) {
      case SE_GAME_FOUND: {
        auto* game = static_cast<Game*>(data);
        events.push_back("game " + std::to_string(game->game_id) + " " +
                         WideToUtf8(game->reg_loaclpath));
        break;
      }
      case SE_LAUNCHER_FOUND: {
        auto* found = static_cast<std::pair<std::wstring, std::wstring>*>(data);
        events.push_back("launcher " + WideToUtf8(found->second) + " " + WideToUtf8(found->first));
        break;
      }
      case SE_SCAN_DONE: events.push_back("done"); break;
      case SE_EXIT: events.push_back("exit"); break;
      default: events.push_back("other"); break;
    }
  });
  mgr.Games() = row.games;
  mgr.Run();
  EXPECT_EQ(events, row.events);
}

INSTANTIATE_TEST_SUITE_P(Rows, ScanTest, ::testing::ValuesIn(ScanRows()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FolderOfIconTest, Table) {
  struct Row {
    const wchar_t* icon;
    const wchar_t* folder;
  } rows[] = {
      {L"C:\\Games\\Foo\\foo.exe,0", L"C:\\Games\\Foo"},
      {L"\"C:\\Games\\Foo\\foo.exe\",0", L"C:\\Games\\Foo"},
      {L"\"C:\\Games\\Fo,o\\foo.exe\"", L"C:\\Games\\Fo,o"},
      {L"C:/Games/Foo/foo.exe", L"C:/Games/Foo"},
      {L"C:\\Games\\\\foo.exe", L"C:\\Games"},
      {L"C:\\foo.exe", L"C:\\"},
      {L"\"C:\\foo.exe\"", L"C:\\"},
      {L"\\\\server\\share\\foo.exe", L"\\\\server\\share"},
      {L"foo.exe", L""},
      {L"foo.exe,0", L""},
      {L"", L""},
      {L"\"", L""},
  };
  for (const Row& row : rows) EXPECT_EQ(FolderOfIconPath(row.icon), row.folder) << row.icon;
}

class RegistryTextTest : public GamePathFixture {
 protected:
  HKEY OpenEntry() {
    HKEY key = nullptr;
    std::wstring path = std::wstring(kUninstallKey) + L"a";
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
    return key;
  }
  void SetRaw(const wchar_t* name, DWORD type, const std::wstring& data_without_nul) {
    HKEY key = nullptr;
    std::wstring path = std::wstring(kUninstallKey) + L"a";
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(data_without_nul.data()),
                             static_cast<DWORD>(data_without_nul.size() * sizeof(wchar_t))),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
};

TEST_F(RegistryTextTest, UnterminatedDataIsTerminated) {
  SetRaw(L"short", REG_SZ, L"abc");
  SetRaw(L"full", REG_SZ, std::wstring(MAX_PATH, L'z'));
  SetRaw(L"inner", REG_SZ, std::wstring(L"ab\0cd", 5));
  HKEY key = OpenEntry();
  std::wstring text = L"unchanged";
  EXPECT_TRUE(ReadRegistryText(key, L"short", &text));
  EXPECT_EQ(text, L"abc");
  EXPECT_FALSE(ReadRegistryText(key, L"full", &text));
  EXPECT_TRUE(ReadRegistryText(key, L"inner", &text));
  EXPECT_EQ(text, L"ab");
  EXPECT_FALSE(ReadRegistryText(key, L"missing", &text));
  RegCloseKey(key);
}

}  // namespace
