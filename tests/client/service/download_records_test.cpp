// Download records that survive: the task list and the state files written whole, a running
// transfer's state kept close behind its bytes, a crash (SIGKILL of the process at random
// points) resumed without loss, a full disk that keeps the last good state file, and readers
// that set bad records aside and load the rest.
#include <thread>

#include "../../support/child_process.h"
#include "download_fixture.h"

namespace dltest {
namespace {

namespace fs = std::filesystem;
using simsvc::FileServer;
constexpr uint64_t kMiB = 1 << 20;

class DownloadRecordsTest : public DownloadTest {
 protected:
  std::string List() { return root_ + "/downtask.json"; }
  std::string ListText() { return testroot::ReadBytes(List()); }
  // The state file beside a task's data file, read back; false when it does not read.
  bool State(const std::string& ansiPath, StateRecord* out) {
    return ReadStateRecord(testroot::ReadBytes(Linux(ansiPath) + ".td"), out);
  }
  // How many leading bytes of the data file are the served ones.
  static uint64_t PrefixOnDisk(const std::string& linuxPath, const std::string& served) {
    const std::string disk = testroot::ReadBytes(linuxPath);
    const size_t n = std::min(disk.size(), served.size());
    size_t at = 0;
    const size_t block = 64 << 10;
    while (at < n) {
      const size_t len = std::min(block, n - at);
      if (std::memcmp(disk.data() + at, served.data() + at, len) != 0) {
        while (disk[at] == served[at]) ++at;
        return at;
      }
      at += len;
    }
    return n;
  }
  // A task started (address, probe, data file) and listed, not resumed; the manager stops,
  // so the list and its state file are what a process finds at its start.
  std::string Prepare(int gameId, const std::string& bytes) {
    files_->SetFile(GamePath(gameId), bytes);
    bool ok = false;
    auto task = StartTask(gameId, &ok);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(mgr_->AddTask(task));
    mgr_->StopAll();
    return task->GetPath();
  }
  std::map<std::string, std::string> ChildEnv() {
    std::string list;
    for (const std::string& e : GetTransferSettings().connectTo) list += (list.empty() ? "" : ",") + e;
    return {{"KESTRUN_CA_FILE", GetTransferSettings().caFile},
            {"KESTRUN_CONNECT_TO", list},
            {"KESTRUN_TIME_SCALE", std::to_string(GetTransferSettings().msPerSecond)}};
  }
  std::vector<std::string> TempFiles(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) {
      const std::string name = e.path().filename().string();
      if (name.find(".kstmp") != std::string::npos) out.push_back(name);
    }
    return out;
  }
};

// The client's download process is killed (SIGKILL) at random points mid-transfer, again and
// again: each restart resumes from the point its state file holds, never ahead of the bytes
// on disk and never more than 4 MiB behind them; every download ends with the served file.
TEST_F(DownloadRecordsTest, KilledMidTransferResumesWithinFourMebibytesAndEndsWithTheServedFile) {
  const int kills = kestest::KillLoops(8, 50);
  FileServer::Faults pace;
  pace.bytesPerSecond = 32 * kMiB;  // a transfer long enough to be killed inside
  files_->SetFaults(pace);
  std::mt19937 random(static_cast<unsigned>(std::random_device{}()));
  std::uniform_int_distribution<int> delay_ms(0, 400);
  int done_kills = 0, downloads = 0;
  uint64_t worst_behind = 0;
  while (done_kills < kills) {
    // A fresh download; killed until it completes or the kills are done.
    const int gameId = 300 + downloads++;
    const std::string bytes = RandomBytes(48 * kMiB, static_cast<uint64_t>(gameId));
    const std::string path = Prepare(gameId, bytes);
    mgr_ = std::make_unique<CDownTaskMgr>();
    mgr_->SetTaskListPath(List());
    bool completed = false;
    while (!completed) {
      StateRecord saved;
      ASSERT_TRUE(State(path, &saved));
      kestest::Child child({DOWNTASK_CHILD, root_, List()}, ChildEnv());
      ASSERT_TRUE(child.started());
      std::string line;
      ASSERT_TRUE(child.ReadLineStarting("resume ", &line, 60000));
      // It starts where the state file says.
      EXPECT_EQ(line, "resume " + std::to_string(gameId) + " " + std::to_string(saved.down) + " " +
                          std::to_string(bytes.size()));
      const bool last = done_kills >= kills;
      if (last) {
        ASSERT_TRUE(child.ReadLineStarting("done ", &line, 120000));
        ASSERT_EQ(line, "done 4");
        ASSERT_EQ(child.Wait(60000), 0);
        completed = true;
        break;
      }
      ASSERT_TRUE(child.ReadLineStarting("state 2", &line, 60000));
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
      ASSERT_TRUE(child.Kill(SIGKILL));
      const int end = child.Wait(60000);
      while (child.ReadLine(&line, 0)) {
        if (line == "done 4") completed = true;
      }
      if (end != 128 + SIGKILL || completed) {
        ASSERT_TRUE(completed) << "ended with " << end;
        break;
      }
      ++done_kills;
      const uint64_t on_disk = PrefixOnDisk(Linux(path), bytes);
      StateRecord after;
      ASSERT_TRUE(State(path, &after)) << "kill " << done_kills;
      ASSERT_LE(after.down, on_disk) << "the state file claims bytes that are not on disk";
      ASSERT_LE(on_disk - after.down, 4 * kMiB) << "kill " << done_kills;
      worst_behind = std::max(worst_behind, on_disk - after.down);
      // A kill that lands inside a state save leaves that save's temporary file: it can only be
      // the killed writer's own, and the next save of the file sweeps it.
      const std::string killed = "." + std::to_string(child.pid()) + "-";
      for (const std::string& name : TempFiles(fs::path(Linux(path)).parent_path().string()))
        EXPECT_NE(name.find(killed), std::string::npos) << name << " is not the killed writer's";
    }
    EXPECT_TRUE(TempFiles(fs::path(Linux(path)).parent_path().string()).empty()) << "download " << downloads;
    EXPECT_EQ(Sha256(testroot::ReadBytes(Linux(path))), Sha256(bytes)) << "download " << downloads;
  }
  std::printf("download crash loop: %d kills over %d downloads; resume point at most %.2f MiB behind the disk\n",
              done_kills, downloads, static_cast<double>(worst_behind) / kMiB);
}

// A disk that fills during a transfer: the write fails, the task reports the write failure
// (status 6, the disk's reason), the state file is the last one written whole, and a later
// run with room resumes from it to the served file.
TEST_F(DownloadRecordsTest, AFullDiskKeepsTheLastGoodStateFile) {
  const std::string bytes = RandomBytes(24 * kMiB, 77);
  FileServer::Faults pace;
  pace.bytesPerSecond = 32 * kMiB;
  files_->SetFaults(pace);
  const std::string path = Prepare(77, bytes);
  mgr_ = std::make_unique<CDownTaskMgr>();
  auto env = ChildEnv();
  env["DOWNTASK_FSIZE_LIMIT"] = std::to_string(6 * kMiB) + ":100";  // after 6 MiB no file may grow past 100 bytes
  {
    kestest::Child child({DOWNTASK_CHILD, root_, List()}, env);
    std::string line;
    ASSERT_TRUE(child.ReadLineStarting("limited", &line, 60000));
    ASSERT_TRUE(child.ReadLineStarting("state 6", &line, 60000));
    EXPECT_NE(line.find("File too large"), std::string::npos) << line;
    ASSERT_TRUE(child.ReadLineStarting("done ", &line, 60000));
    EXPECT_EQ(line, "done 6");
    EXPECT_EQ(child.Wait(60000), 0);
  }
  StateRecord kept;
  ASSERT_TRUE(State(path, &kept)) << testroot::ReadBytes(Linux(path) + ".td");
  EXPECT_EQ(kept.status, 2u);  // the failure's own save did not land
  EXPECT_GE(kept.down, 2 * kMiB);
  EXPECT_LE(kept.down, PrefixOnDisk(Linux(path), bytes));
  EXPECT_TRUE(TempFiles(fs::path(Linux(path)).parent_path().string()).empty());
  EXPECT_NE(ListText().find("game_77.zip"), std::string::npos);
  // Room again: resumed from the kept point to the served file.
  kestest::Child child({DOWNTASK_CHILD, root_, List()}, ChildEnv());
  std::string line;
  ASSERT_TRUE(child.ReadLineStarting("resume ", &line, 60000));
  EXPECT_EQ(line, "resume 77 " + std::to_string(kept.down) + " " + std::to_string(bytes.size()));
  ASSERT_TRUE(child.ReadLineStarting("done ", &line, 120000));
  EXPECT_EQ(line, "done 4");
  EXPECT_EQ(Sha256(testroot::ReadBytes(Linux(path))), Sha256(bytes));
}

// While bytes come in the state file follows them (here at 256 KiB or 100 ms), a pause saves
// the point it stopped at, and a state file that cannot be written is reported, not claimed.
TEST_F(DownloadRecordsTest, StateFollowsTheTransferIsSavedAtPauseAndAFailedSaveIsReported) {
  const std::string bytes = RandomBytes(6 * kMiB, 9);
  files_->SetFile(GamePath(9), bytes);
  // Twelve seconds for the whole file: the three saves and the pause come well before its end,
  // also when a loaded machine lets this thread look only now and then.
  FileServer::Faults slow;
  slow.bytesPerSecond = kMiB / 2;
  files_->SetFaults(slow);
  mgr_->SetStateSaveLimits(256 << 10, 100);
  bool ok = false;
  auto task = StartTask(9, &ok);
  ASSERT_TRUE(ok);
  // Listed: the list and a state file at 0 are on disk before any byte.
  ASSERT_TRUE(mgr_->AddTask(task));
  StateRecord state;
  ASSERT_TRUE(State(task->GetPath(), &state));
  EXPECT_EQ(state.down, 0u);
  EXPECT_NE(ListText().find("game_9.zip"), std::string::npos);
  StateLog log;
  task->SetCallback(log.Callback());
  task->Resume();
  mgr_->AddTask(nullptr);
  // The saved point moves while the transfer runs, never past the bytes on disk.
  uint64_t seen = 0;
  int moves = 0;
  for (int i = 0; i < 60000 && moves < 3; ++i) {
    if (State(task->GetPath(), &state) && state.down > seen) {
      EXPECT_LE(state.down, PrefixOnDisk(Linux(task->GetPath()), bytes));
      seen = state.down;
      ++moves;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(moves, 3);
  task->Pause();
  // The worker lets go of the paused task and saves where it stopped: the count stands still
  // and the state file holds it.
  uint64_t total = 0, down = 0, last = UINT64_MAX;
  int still = 0;
  for (int i = 0; i < 60000 && still < 50; ++i) {
    task->GetProgress(total, down);
    still = down == last && State(task->GetPath(), &state) && state.down == down ? still + 1 : 0;
    last = down;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(still, 50);
  EXPECT_EQ(state.down, down);
  EXPECT_LT(down, total);
  EXPECT_EQ(log.States(), (std::vector<unsigned>{2}));  // a pause reports nothing
  // A save that cannot be written says so and leaves the last one.
  const std::string before = testroot::ReadBytes(Linux(task->GetPath()) + ".td");
  win32::SetWriteProtectedFolderForTest(L"D:\\Games\\Downloads");
  EXPECT_FALSE(task->SaveState());
  win32::SetWriteProtectedFolderForTest(L"");
  EXPECT_EQ(testroot::ReadBytes(Linux(task->GetPath()) + ".td"), before);
  EXPECT_TRUE(task->SaveState());
}

// Records that do not read: each bad state file and a list with bad rows are logged with
// their file and set aside as "<name>.bad"; the rest load, and nothing aborts.
TEST_F(DownloadRecordsTest, BadRecordsAreSetAsideAndTheRestLoad) {
  // Three good tasks written by the client itself.
  std::vector<std::string> paths;
  for (int id : {11, 12, 13}) {
    files_->SetFile(GamePath(id), RandomBytes(1000, static_cast<uint64_t>(id)));
    bool ok = false;
    auto task = StartTask(id, &ok);
    ASSERT_TRUE(ok);
    ASSERT_TRUE(mgr_->AddTask(task));
    paths.push_back(task->GetPath());
  }
  mgr_->StopAll();
  const std::string good_td = testroot::ReadBytes(Linux(paths[0]) + ".td");
  const std::string good_list = ListText();
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = good_td;
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? s : s.replace(at, from.size(), to);
  };
  struct Row {
    const char* name;
    std::string td;  // the first task's state file
  };
  const Row rows[] = {
      {"game_id of the wrong type", replaced("\"game_id\":11", "\"game_id\":\"abc\"")},
      {"size not a number", replaced("\"file_size\":\"1000\"", "\"file_size\":\"1e3\"")},
      {"size a JSON number", replaced("\"file_size\":\"1000\"", "\"file_size\":1000")},
      {"status negative", replaced("\"status\":1", "\"status\":-1")},
      {"name missing", replaced("\"GameName\":\"", "\"OtherName\":\"")},
      {"an array", "[1,2,3]\n\n"},
      {"truncated", good_td.substr(0, good_td.size() / 2)},
      {"empty", ""},
      {"1 MiB of garbage", RandomBytes(1 << 20, 5)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    testroot::WriteBytes(Linux(paths[0]) + ".td", r.td);
    fs::remove(Linux(paths[0]) + ".td.bad");
    testroot::WriteBytes(List(), good_list);
    mgr_ = std::make_unique<CDownTaskMgr>();
    mgr_->SetTaskListPath(List());
    EXPECT_EQ(mgr_->LoadTaskList(), 2);
    EXPECT_EQ(mgr_->FindTask(11), nullptr);
    EXPECT_NE(mgr_->FindTask(12), nullptr);
    EXPECT_NE(mgr_->FindTask(13), nullptr);
    EXPECT_FALSE(fs::exists(Linux(paths[0]) + ".td"));
    EXPECT_EQ(testroot::ReadBytes(Linux(paths[0]) + ".td.bad"), r.td);
    EXPECT_EQ(ListText().find("game_11.zip"), std::string::npos);  // the list holds what loaded
    mgr_->StopAll();
  }
  const std::string log = Log();
  EXPECT_NE(log.find("bad record in D:/Games/Downloads/game_11.zip.td, moved aside as D:/Games/Downloads/game_11.zip.td.bad"),
            std::string::npos)
      << log;

  // The list itself: rows of the wrong shape are skipped, the file is set aside whole, the
  // good rows load; a list that does not read at all loads nothing.
  testroot::WriteBytes(Linux(paths[0]) + ".td", good_td);
  std::string rows_list = good_list;
  rows_list.insert(1, "5,{\"path\":7,\"url\":\"x\"},{\"path\":\"\",\"url\":\"x\"},{\"url\":\"x\"},[],");
  struct ListRow {
    const char* name;
    std::string text;
    int loaded;
  };
  const ListRow lists[] = {
      {"bad rows among good ones", rows_list, 3},
      {"truncated", good_list.substr(0, good_list.size() / 2), 0},
      {"an object", "{\"path\":\"D:/Games/Downloads/game_12.zip\"}", 0},
      {"empty", "", 0},
      {"1 MiB of garbage", RandomBytes(1 << 20, 6), 0},
  };
  for (const ListRow& r : lists) {
    SCOPED_TRACE(r.name);
    testroot::WriteBytes(List(), r.text);
    fs::remove(List() + ".bad");
    mgr_ = std::make_unique<CDownTaskMgr>();
    mgr_->SetTaskListPath(List());
    EXPECT_EQ(mgr_->LoadTaskList(), r.loaded);
    EXPECT_EQ(testroot::ReadBytes(List() + ".bad"), r.text);
    if (r.loaded > 0) {
      EXPECT_NE(ListText().find("game_12.zip"), std::string::npos);
    } else {
      EXPECT_FALSE(fs::exists(List()));
    }
    mgr_->StopAll();
  }
  EXPECT_NE(Log().find("bad record in " + win32::WideToUtf8(win32::ToWindowsPath(List()))), std::string::npos);
  // A list of nothing as an older client wrote it ("null") is no bad record either.
  testroot::WriteBytes(List(), "null\n\n");
  fs::remove(List() + ".bad");
  mgr_ = std::make_unique<CDownTaskMgr>();
  mgr_->SetTaskListPath(List());
  EXPECT_EQ(mgr_->LoadTaskList(), 0);
  EXPECT_FALSE(fs::exists(List() + ".bad"));
}

// The records keep their texts in UTF-8 (the game name, the data file path of a folder with
// Chinese letters); an older client's records in the ANSI code page still load.
TEST_F(DownloadRecordsTest, RecordsAreUtf8AndOlderAnsiRecordsStillLoad) {
  files_->SetFile(GamePath(21), RandomBytes(1000, 21));
  const std::string folder = win32::WideToAnsi(L"D:\\游戏\\下载");  // the client's 8-bit (ANSI) folder
  auto task = std::make_shared<CDownTask>(21, L"游戏二十一");
  std::wstring path;
  int code = 0;
  ASSERT_TRUE(task->Start(folder, 1, 1, 21, 2, 0, L"游戏二十一", path, code));
  const std::string ansi = task->GetPath();
  ASSERT_TRUE(mgr_->AddTask(task));
  mgr_->StopAll();
  const std::string td = testroot::ReadBytes(Linux(ansi) + ".td"), list = ListText();
  for (const std::string* text : {&td, &list}) {
    EXPECT_GT(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text->data(), static_cast<int>(text->size()), nullptr, 0), 0)
        << *text;
  }
  StateRecord record;
  ASSERT_TRUE(ReadStateRecord(td, &record));
  EXPECT_EQ(record.gameName, win32::WideToUtf8(L"游戏二十一"));
  Json::Value rows;
  ASSERT_TRUE(Json::Reader().parse(list, rows));
  EXPECT_EQ(rows[0]["path"].asString(), win32::WideToUtf8(win32::AnsiToWide(ansi)));
  auto reload = [&] {
    mgr_ = std::make_unique<CDownTaskMgr>();
    mgr_->SetTaskListPath(List());
    EXPECT_EQ(mgr_->LoadTaskList(), 1);
    std::shared_ptr<CDownTask> back = mgr_->FindTask(21);
    EXPECT_NE(back, nullptr);
    if (!back) return;
    EXPECT_EQ(back->GetName(), L"游戏二十一");
    EXPECT_EQ(back->GetPath(), ansi);
    mgr_->StopAll();
  };
  reload();
  // The same records as an older client wrote them: name and path in the ANSI code page.
  auto ansi_text = [](std::string text) {
    for (const std::wstring& word : {std::wstring(L"游戏二十一"), std::wstring(L"游戏"), std::wstring(L"下载")}) {
      std::string escaped;  // as the JSON writer wrote the word
      for (wchar_t c : word) {
        char unit[8];
        std::snprintf(unit, sizeof unit, "\\u%04x", static_cast<unsigned>(c));
        escaped += unit;
      }
      const std::string old = win32::WideToAnsi(word);
      for (size_t at = text.find(escaped); at != std::string::npos; at = text.find(escaped, at + old.size()))
        text.replace(at, escaped.size(), old);
    }
    return text;
  };
  testroot::WriteBytes(Linux(ansi) + ".td", ansi_text(testroot::ReadBytes(Linux(ansi) + ".td")));
  testroot::WriteBytes(List(), ansi_text(ListText()));
  ASSERT_NE(ListText().find(win32::WideToAnsi(L"游戏")), std::string::npos);
  reload();
}

}  // namespace
}  // namespace dltest
