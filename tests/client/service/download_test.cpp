// Game downloads end to end: address from sim/service, size probe, preallocated file, the
// transfer workers over verified HTTPS, and the faults a download must survive. Every complete
// download ends with the file's SHA-256 equal to the served one.
#include <thread>

#include "download_fixture.h"
#include "win32/disk.h"

namespace dltest {
namespace {

using simsvc::FileServer;

std::string ReadAll(const std::string& path) { return testroot::ReadBytes(path); }

// The GETs served from the last one that starts at `from` cover [from, total) once, in order.
// (A range cut short by a pause may be logged late and also start there: the last one counts.)
::testing::AssertionResult CoveredOnceFrom(const std::vector<FileServer::Served>& gets, int64_t from, int64_t total) {
  size_t begin = gets.size();
  for (size_t i = 0; i < gets.size(); ++i) {
    if (gets[i].first == from && (gets[i].status == 206 || gets[i].status == 200)) begin = i;
  }
  if (begin == gets.size()) return ::testing::AssertionFailure() << "no range starts at " << from;
  int64_t at = from;
  for (size_t i = begin; i < gets.size(); ++i) {
    const auto& g = gets[i];
    if (g.status != 206 && g.status != 200) continue;
    if (g.first < at && g.first + g.sent <= at) continue;  // a late record of an earlier, cut range
    if (g.first != at) return ::testing::AssertionFailure() << "range at " << g.first << ", expected " << at;
    at += g.sent;
  }
  if (at != total) return ::testing::AssertionFailure() << "ranges end at " << at << " of " << total;
  return ::testing::AssertionSuccess();
}

TEST_F(DownloadTest, SixtyFourMegabytesWithStatesAndRisingProgress) {
  const std::string bytes = RandomBytes(64u << 20, 1);
  files_->SetFile(GamePath(7), bytes);
  bool ok = false;
  std::wstring path;
  int code = 99;
  auto task = StartTask(7, &ok, &code, &path);
  ASSERT_TRUE(ok);
  EXPECT_EQ(code, 99);  // left as the caller's
  EXPECT_EQ(path, L"D:/Games/Downloads/game_7.zip");
  EXPECT_EQ(std::filesystem::file_size(Linux(task->GetPath())), bytes.size());  // preallocated
  StateLog log;
  task->SetCallback(log.Callback());
  task->Resume();  // the windows resume a started task before listing it
  ASSERT_TRUE(mgr_->AddTask(task));
  std::vector<uint64_t> seen;
  while (!log.WaitForAny({4, 5, 6}, 5)) {
    uint64_t total = 0, down = 0;
    task->GetProgress(total, down);
    seen.push_back(down);
    EXPECT_EQ(total, bytes.size());
  }
  EXPECT_EQ(log.States(), (std::vector<unsigned>{2, 4}));
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  uint64_t total = 0, down = 0;
  task->GetProgress(total, down);
  EXPECT_EQ(down, bytes.size());
  EXPECT_EQ(Sha256(ReadAll(Linux(task->GetPath()))), Sha256(bytes));
  // 16 chunks of 4 MiB, each one range, one after another.
  auto gets = files_->Gets();
  EXPECT_EQ(gets.size(), 16u);
  EXPECT_TRUE(CoveredOnceFrom(gets, 0, bytes.size()));
  for (const auto& g : gets) EXPECT_EQ(g.ifRange, files_->ETag(GamePath(7)));
  // The state file: complete, with the validator, sizes as decimal strings.
  std::string state = ReadAll(Linux(task->GetPath() + ".td"));
  EXPECT_NE(state.find("\"down_size\":\"67108864\""), std::string::npos) << state;
  EXPECT_NE(state.find("\"status\":4"), std::string::npos) << state;
  EXPECT_NE(state.find("\"validator\""), std::string::npos);
  // No secret in the log.
  EXPECT_TRUE(svctest::Lacks(Log(), "tok-SECRET-123", "umain.log"));
}

TEST_F(DownloadTest, FirstStateOneWhenTheCallbackIsInstalledBeforeStart) {
  files_->SetFile(GamePath(8), RandomBytes(1000, 2));
  auto task = std::make_shared<CDownTask>(8, L"g");
  StateLog log;
  task->SetCallback(log.Callback());
  std::wstring path;
  int code = 0;
  ASSERT_TRUE(task->Start(kFolder, 1, 1, 8, 2, 0, L"g", path, code));
  EXPECT_EQ(log.States(), (std::vector<unsigned>{1}));
  // Status 1: no fresh address is asked.
  int before = sim_.Count("/client/game/file/download");
  std::string url = "kept";
  EXPECT_EQ(task->Fresh_Url(url), -1);
  EXPECT_EQ(url, "kept");
  EXPECT_EQ(sim_.Count("/client/game/file/download"), before);
}

TEST_F(DownloadTest, PauseAndResumeServeEveryByteAfterTheResumePointOnce) {
  const std::string bytes = RandomBytes(3u << 20, 3);
  files_->SetFile(GamePath(9), bytes);
  FileServer::Faults slow;
  slow.bytesPerSecond = 4u << 20;
  files_->SetFaults(slow);
  mgr_->SetChunkSize(1 << 20);
  bool ok = false;
  auto task = StartTask(9, &ok);
  ASSERT_TRUE(ok);
  StateLog log;
  task->SetCallback(log.Callback());
  task->Resume();
  ASSERT_TRUE(mgr_->AddTask(task));
  uint64_t total = 0, down = 0;
  for (int i = 0; i < 20000 && down < (1u << 20) + 1; ++i) {
    task->GetProgress(total, down);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  task->Pause();
  // The worker lets go of a paused task: the count stops moving.
  uint64_t paused = 0;
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    uint64_t now = 0;
    task->GetProgress(total, now);
    if (now == paused && i > 2) break;
    paused = now;
  }
  ASSERT_LT(paused, bytes.size());
  EXPECT_EQ(log.States(), (std::vector<unsigned>{2}));  // a pause reports nothing
  files_->SetFaults({});
  const size_t getsBefore = files_->Gets().size();
  task->Resume();
  ASSERT_TRUE(log.WaitForAny({4, 5, 6}));
  EXPECT_EQ(log.States(), (std::vector<unsigned>{2, 2, 4}));
  auto gets = files_->Gets();
  ASSERT_GT(gets.size(), getsBefore);
  bool resumedWithIfRange = false;
  for (const auto& g : gets) {
    if (g.first == static_cast<int64_t>(paused) && g.ranged && !g.ifRange.empty()) resumedWithIfRange = true;
  }
  EXPECT_TRUE(resumedWithIfRange);
  EXPECT_TRUE(CoveredOnceFrom(gets, paused, bytes.size()));
  EXPECT_EQ(Sha256(ReadAll(Linux(task->GetPath()))), Sha256(bytes));
}

struct FaultCase {
  const char* name;
  std::function<void(FileServer&, const std::string& path)> arrange;
  std::function<void(const std::vector<FileServer::Served>& gets)> check;
  bool replaced = false;
};

TEST_F(DownloadTest, FaultsEndWithTheServedFile) {
  const std::string original = RandomBytes((2u << 20) + 777, 4);
  const std::string replacement = RandomBytes((1u << 20) + 5, 5);
  std::vector<FaultCase> cases = {
      {"drop after N bytes",
       [](FileServer& f, const std::string&) {
         FileServer::Faults x;
         x.dropAfterBytes = 300000;
         f.SetFaults(x);
       },
       [](const std::vector<FileServer::Served>& gets) {
         ASSERT_GE(gets.size(), 2u);
         EXPECT_EQ(gets[1].first, 300000);  // resumed where it stopped
         EXPECT_TRUE(gets[1].ranged);
       }},
      {"5xx on one range",
       [](FileServer& f, const std::string&) {
         FileServer::Faults x;
         x.failNthGet = 2;
         f.SetFaults(x);
       },
       [](const std::vector<FileServer::Served>& gets) {
         ASSERT_GE(gets.size(), 3u);
         EXPECT_EQ(gets[1].status, 503);
         EXPECT_EQ(gets[2].first, gets[1 - 1].first + gets[0].sent);
       }},
      {"file replaced between ranges",
       [&replacement](FileServer& f, const std::string&) {
         FileServer::Faults x;
         x.replaceAfterGets = 1;
         x.replacement = replacement;
         f.SetFaults(x);
       },
       [](const std::vector<FileServer::Served>& gets) {
         ASSERT_GE(gets.size(), 2u);
         EXPECT_EQ(gets[1].status, 200);  // If-Range no longer matched: the whole new file
       },
       true},
      {"ranges ignored",
       [](FileServer& f, const std::string&) {
         FileServer::Faults x;
         x.ignoreRanges = true;
         f.SetFaults(x);
       },
       [](const std::vector<FileServer::Served>& gets) {
         ASSERT_EQ(gets.size(), 1u);
         EXPECT_EQ(gets[0].status, 200);
       }},
      {"header names in lower case",
       [](FileServer& f, const std::string&) {
         FileServer::Faults x;
         x.lowerCaseHeaders = true;
         f.SetFaults(x);
       },
       [](const std::vector<FileServer::Served>& gets) { EXPECT_EQ(gets.size(), 3u); }},
  };
  mgr_->SetChunkSize(1 << 20);
  int gameId = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++gameId;
    files_->SetFaults({});
    files_->SetFile(GamePath(gameId), original);
    bool ok = false;
    auto task = StartTask(gameId, &ok);
    ASSERT_TRUE(ok);
    files_->ClearLog();
    c.arrange(*files_, GamePath(gameId));
    StateLog log;
    task->SetCallback(log.Callback());
    task->Resume();
    ASSERT_TRUE(mgr_->AddTask(task));
    ASSERT_TRUE(log.WaitForAny({4, 5, 6}));
    EXPECT_EQ(log.States().back(), 4u);
    const std::string& expected = c.replaced ? replacement : original;
    std::string got = ReadAll(Linux(task->GetPath()));
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_EQ(Sha256(got), Sha256(expected));
    c.check(files_->Gets());
    mgr_->RemoveTask(task, true);
  }
}

TEST_F(DownloadTest, RefusedAddressGetsAFreshOneBeforeTheNextTry) {
  const std::string bytes = RandomBytes(500000, 6);
  files_->SetFile(GamePath(30), bytes);
  bool ok = false;
  auto task = StartTask(30, &ok);
  ASSERT_TRUE(ok);
  const int asked = sim_.Count("/client/game/file/download");
  FileServer::Faults x;
  x.refuseGets = 1;
  files_->SetFaults(x);
  StateLog log;
  task->SetCallback(log.Callback());
  task->Resume();
  ASSERT_TRUE(mgr_->AddTask(task));
  ASSERT_TRUE(log.WaitForAny({4, 5, 6}));
  EXPECT_EQ(log.States(), (std::vector<unsigned>{2, 4}));
  EXPECT_EQ(sim_.Count("/client/game/file/download"), asked + 1);
  EXPECT_EQ(Sha256(ReadAll(Linux(task->GetPath()))), Sha256(bytes));

  // Refused every time: state 5 after three tries, the task stopped.
  files_->SetFile(GamePath(31), bytes);
  auto refused = StartTask(31, &ok);
  ASSERT_TRUE(ok);
  x.refuseGets = 100;
  files_->SetFaults(x);
  StateLog log2;
  refused->SetCallback(log2.Callback());
  refused->Resume();
  ASSERT_TRUE(mgr_->AddTask(refused));
  ASSERT_TRUE(log2.WaitForAny({4, 5, 6}));
  EXPECT_EQ(log2.States().back(), 5u);
  EXPECT_TRUE(refused->IsStopped());
}

TEST_F(DownloadTest, StartRefusalsTable) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    int code;
    const char* logLine;
    bool sizeKnown = false;
  } cases[] = {
      {"HEAD answers 206",
       [this] {
         FileServer::Faults x;
         x.headPartial = true;
         files_->SetFaults(x);
       },
       0, "CDownTask::Init  filesize is 0   url=https://down.kestrun.com/files/game_40.zip?sig=abc"},
      {"HEAD without Content-Length",
       [this] {
         FileServer::Faults x;
         x.headNoLength = true;
         files_->SetFaults(x);
       },
       0, "CDownTask::Init  filesize is 0"},
      {"size above the free space", [] { win32::SetDiskFreeSpaceForTest(1000); }, CDownTask::kNoRoom,
       "not enough disk space", true},
      {"service refuses", [this] { sim_.Script("POST", "/client/game/file/download", simsvc::Answer::Coded(R"({"code":40001,"msg":"no"})")); },
       40001, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    files_->SetFaults({});
    files_->SetFile(GamePath(40), RandomBytes(5000, 7));
    c.arrange();
    bool ok = true;
    int code = 0;
    auto task = StartTask(40, &ok, &code);
    if (c.code == 0) { EXPECT_EQ(code, 0); }
    win32::SetDiskFreeSpaceForTest(std::nullopt);
    sim_.ClearScripts();
    EXPECT_FALSE(ok);
    EXPECT_EQ(code, c.code);
    EXPECT_FALSE(std::filesystem::exists(root_ + "/D/Games/Downloads/game_40.zip"));
    uint64_t total = 1, down = 1;
    task->GetProgress(total, down);
    EXPECT_EQ(total, c.sizeKnown ? 5000u : 0u);
    if (c.logLine) { EXPECT_NE(Log().find(c.logLine), std::string::npos); }
  }
}

TEST_F(DownloadTest, UnsafeFileNamesFailStart) {
  const char* urls[] = {"https://down.kestrun.com/files/..", "https://down.kestrun.com/files/",
                        "https://down.kestrun.com/files/a%5Cb/..\\\\..\\\\evil.zip", "https://down.kestrun.com/files/con.zip",
                        "https://down.kestrun.com/files/x:y.zip", "no-slash-at-all"};
  for (const char* url : urls) {
    SCOPED_TRACE(url);
    sim_.Script("POST", "/client/game/file/download",
                simsvc::Answer::Coded(std::string("{\"code\":0,\"data\":{\"download_url\":\"") + url + "\"}}"));
    bool ok = true;
    int code = 0;
    auto task = StartTask(50, &ok, &code);
    EXPECT_FALSE(ok);
    EXPECT_EQ(code, CDownTask::kNoFile);
    EXPECT_TRUE(task->GetPath().empty());
  }
  EXPECT_FALSE(std::filesystem::exists(root_ + "/D/Games/evil.zip"));
  EXPECT_EQ(DownloadFileName("https://h/p/game.zip?sig=1/x"), "game.zip");
  EXPECT_EQ(DownloadFileName("https://h/p/game.zip"), "game.zip");
}

TEST_F(DownloadTest, StopAllMidTransferJoinsWorkersAndLeavesStateFiles) {
  files_->SetFile(GamePath(60), RandomBytes(4u << 20, 8));
  FileServer::Faults slow;
  slow.bytesPerSecond = 2u << 20;
  files_->SetFaults(slow);
  mgr_->SetChunkSize(1 << 20);
  bool ok = false;
  auto task = StartTask(60, &ok);
  ASSERT_TRUE(ok);
  task->Resume();
  ASSERT_TRUE(mgr_->AddTask(task));
  uint64_t total = 0, down = 0;
  for (int i = 0; i < 20000 && down == 0; ++i) {
    task->GetProgress(total, down);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  mgr_->StopAll();
  EXPECT_TRUE(mgr_->m_threads.empty());
  EXPECT_TRUE(task->IsStopped());
  task->GetProgress(total, down);
  EXPECT_LT(down, total);
  std::string state = ReadAll(Linux(task->GetPath() + ".td"));
  EXPECT_NE(state.find("\"down_size\":\"" + std::to_string(down) + "\""), std::string::npos) << state;
  EXPECT_NE(ReadAll(root_ + "/downtask.json").find("game_60.zip"), std::string::npos);
  mgr_->StopAll();  // a second stop does no harm
}

}  // namespace
}  // namespace dltest
