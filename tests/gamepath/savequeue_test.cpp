// Saves of a search with many finds: the file is written a bounded number of times, and every
// find is in it when the process ends, at the end of the scan or through the close event.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <windows.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <thread>

#include "base/string_util.h"
#include "game.h"
#include "gamepath_fixture.h"
#include "gamesearchmgr.h"
#include "searchhelper.h"
#include "win32/sync.h"

namespace {

const char kUninstall[] = "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

std::string FolderOf(int game) { return "C:\\Games\\G" + std::to_string(game); }

class SaveQueueTest : public GamePathFixture {
 protected:
  // `games` entries; each has an uninstall subkey (in id order) between programs of no game;
  // games whose id is a multiple of `plate_every` name the "Steam" launcher, which exists.
  void WriteMachine(int games, int plate_every) {
    std::filesystem::create_directories(root_ + "/registry");
    std::string hive = "KESTRUN-REGISTRY 1\n";
    for (int id = 1; id <= games; ++id) {
      char key[32];
      snprintf(key, sizeof key, "a%06d", id);
      hive += std::string("K\t") + kUninstall + key + "\t0\n";
      hive += "V\tDisplayName\t1\tgame " + std::to_string(id) + "%00\n";
      std::string folder = FolderOf(id);
      hive += "V\tInstallLocation\t1\t" + folder + "%00\n";
      snprintf(key, sizeof key, "b%06d", id);
      hive += std::string("K\t") + kUninstall + key + "\t0\n";
      hive += "V\tDisplayName\t1\tno game " + std::to_string(id) + "%00\n";
      hive += "V\tInstallLocation\t1\tC:\\Other%00\n";
    }
    hive += std::string("K\t") + kUninstall + "Steam\t0\n";
    hive += "V\tDisplayName\t1\tSteam%00\nV\tInstallLocation\t1\tC:\\Steam%00\n";
    WriteBytes(root_ + "/registry/HKLM.reg", hive);

    std::string list = "[\n";
    for (int id = 1; id <= games; ++id) {
      list += "{\"game_id\":" + std::to_string(id) + ",\"info\":{\"reg_name\":\"Game " +
              std::to_string(id) + "\",\"game_plate\":\"" +
              (plate_every && id % plate_every == 0 ? "Steam" : "") + "\"}}" +
              (id < games ? ",\n" : "\n");
    }
    WriteBytes(GameFile(), list + "]\n");
  }

  // The folders the file holds now, by game id (1-based; empty where none).
  std::vector<std::wstring> FoldersInFile(int games) {
    std::vector<std::wstring> folders(games + 1);
    Json::Value root;
    EXPECT_TRUE(ParseGamePathJson(ReadBytes(GameFile()), &root));
    for (const Json::Value& element : root) {
      int32_t id = ReadGameId(element);
      if (id >= 1 && id <= games) {
        folders[id] = Utf8ToWide(element["info"].get("reg_loaclpath", "").asString());
      }
    }
    return folders;
  }
};

TEST_F(SaveQueueTest, ManyFindsAreWrittenABoundedNumberOfTimesAndAllReachTheFile) {
  constexpr int kGames = 2000;
  WriteMachine(kGames, 2);  // 2000 finds, then 1000 launcher folders after the scan
  ASSERT_TRUE(LoadGamePathList());
  bool exited = false;
  CGameSearchMgr<Game> manager([&](uint32_t type, void* data) {
    if (type == SE_EXIT) {  // the program ends here; the last saves go out first
      exited = true;
      EXPECT_TRUE(FlushGamePathSaves());
      return;
    }
    OnSearchEvent(type, data);
  });
  manager.Games() = GlobalGameList();
  uint64_t writes_before = GamePathFileWrites();
  manager.Run();
  ASSERT_TRUE(exited);
  uint64_t writes = GamePathFileWrites() - writes_before;
  // 3000 saves: written at the 1st, 2nd, 4th ... 2048th and once at the end, not 3000 times.
  EXPECT_GE(writes, 2u);
  EXPECT_LE(writes, static_cast<uint64_t>(std::log2(3000.0)) + 2);

  std::vector<std::wstring> folders = FoldersInFile(kGames);
  for (int id = 1; id <= kGames; ++id) {
    std::wstring expected = id % 2 == 0 ? L"C:\\Steam" : Utf8ToWide(FolderOf(id));
    ASSERT_EQ(folders[id], expected) << "game " << id;
  }
}

TEST_F(SaveQueueTest, QueuedSavesWaitForTheirTurnAndAnImmediateSaveTakesThemAlong) {
  WriteMachine(5, 0);
  ASSERT_TRUE(LoadGamePathList());
  std::vector<Game> games = GlobalGameList();
  uint64_t before = GamePathFileWrites();
  for (int i = 0; i < 3; ++i) {
    games[i].reg_loaclpath = L"C:\\Q" + std::to_wstring(i);
    QueueGamePathSave(games[i]);
  }
  // The 1st and 2nd saves were written; the 3rd waits for the 4th.
  EXPECT_EQ(GamePathFileWrites() - before, 2u);
  std::vector<std::wstring> folders = FoldersInFile(5);
  EXPECT_EQ(folders[2], L"C:\\Q1");
  EXPECT_EQ(folders[3], L"");
  games[4].reg_loaclpath = L"C:\\Now";
  ASSERT_TRUE(games[4].SaveGamePath());
  folders = FoldersInFile(5);
  EXPECT_EQ(folders[3], L"C:\\Q2");
  EXPECT_EQ(folders[5], L"C:\\Now");
  EXPECT_TRUE(FlushGamePathSaves());  // nothing left: no write
  EXPECT_EQ(GamePathFileWrites() - before, 3u);
}

// The real watcher and search callback in a child process: the scan finds 40 games (the file is
// last written at the 32nd) and then dwells; the close event ends the process, which must first
// write the 8 finds still queued.
TEST_F(SaveQueueTest, CloseEventDuringALongScanWritesEveryFindBeforeTheEnd) {
  constexpr int kGames = 40;
  WriteMachine(kGames, 0);
  const std::wstring event_name = L"orrikel_test_close_" + std::to_wstring(getpid());
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    if (!LoadGamePathList()) _exit(2);
    HANDLE close_event = CreateEventW(nullptr, FALSE, FALSE, event_name.c_str());
    if (!close_event) _exit(2);
    std::thread(CloseEventWatcher, close_event).detach();
    int found = 0;
    auto* manager = new CGameSearchMgr<Game>([&](uint32_t type, void* data) {
      OnSearchEvent(type, data);
      if (type == SE_GAME_FOUND && ++found == kGames) {
        (void)!write(ready[1], "x", 1);
        for (;;) pause();  // a long scan: only the close event ends it
      }
    });
    manager->Games() = GlobalGameList();
    manager->Run();
    _exit(3);  // not reached: the scan dwells after its last find
  }
  close(ready[1]);
  char byte = 0;
  ssize_t got = read(ready[0], &byte, 1);
  close(ready[0]);
  if (got != 1) {  // the child ended early
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    FAIL() << "the search did not reach its last find";
  }
  ASSERT_TRUE(win32::SignalNamedEvent(event_name.c_str()));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::vector<std::wstring> folders = FoldersInFile(kGames);
  for (int id = 1; id <= kGames; ++id) EXPECT_EQ(folders[id], Utf8ToWide(FolderOf(id))) << id;
}

}  // namespace
