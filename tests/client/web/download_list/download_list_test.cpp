// The download page's task list with fifty tasks reporting at once: each transfer worker sends
// its states and the list's sampler asks every running task for its figures, while the UI
// thread switches groups and pauses and resumes some entries. Every task ends downloaded with
// the served bytes, every entry shows it, and (under ThreadSanitizer) nothing races.
#include <chrono>
#include <sstream>

#include "download_page_fixture.h"

// Under ThreadSanitizer: pango starts fontconfig's set-up on a thread of its own ("[pango]
// FcInit") while the list measures its first texts; both sides run inside Debian's
// uninstrumented fontconfig, which keeps its own locking. Only those reports are left out.
extern "C" const char* __tsan_default_suppressions() { return "race:libfontconfig.so.1\n"; }

namespace acctest {
namespace {

class DownloadListTest : public DownloadPageTest {
 protected:
  void SetUp() override {
    // The list in process without a display, also when the calling shell has one.
    setenv("KESTRUN_UI_BACKEND", "headless", 1);
    DownloadPageTest::SetUp();
  }
  // Each task that has not ended downloaded: its entry, the task as the manager holds it, the
  // requests the file server answered for it, and the client's lines about transfers.
  std::string Unfinished() {
    std::ostringstream out;
    for (const vyu::DownloadItem& e : Detail()->Items()) {
      if (e.state == 4) continue;
      const int id = std::stoi(WideToUtf8(e.gameIdText));
      out << "game " << id << ": entry state " << e.state << " group " << WideToUtf8(e.groupFlag) << " \""
          << WideToUtf8(e.timeLeftText) << "\"";
      if (std::shared_ptr<CDownTask> task = dc_->m_downTaskMgr.FindTask(id)) {
        uint64_t total = 0, down = 0;
        task->GetProgress(total, down);
        out << "; task status " << task->GetStatus() << (task->IsStopped() ? " stopped" : " running") << ", " << down
            << " of " << total << " bytes";
      } else {
        out << "; no task";
      }
      const std::string path = "/files/game_" + std::to_string(id) + ".zip";
      for (const simsvc::FileServer::Served& g : files_->Log())
        if (g.path == path)
          out << "\n  " << g.method << " " << g.status << " from " << g.first << ", " << g.sent << " bytes sent";
      out << "\n";
    }
    std::istringstream log(UmainLog());
    for (std::string line; std::getline(log, line);)
      if (line.find("CDownTask") != std::string::npos && line.find("Fresh_Url") == std::string::npos)
        out << line << "\n";
    return out.str();
  }
  // Runs the UI loop on its virtual clock (the list's sampler fires every 500 ms of it) while
  // the workers run in real time, until `done` holds.
  bool RunUntil(ui::test::Driver& d, const std::function<bool()>& done, int seconds = 240) {
    for (int i = 0; i < seconds * 100; ++i) {
      d.Advance(100);
      d.Idle();
      if (done()) return true;
      usleep(10000);
    }
    return done();
  }
};

TEST_F(DownloadListTest, FiftyTasksReportingAtOnce) {
  constexpr int kTasks = 50;
  constexpr int kFirst = 100;
  std::vector<std::string> bytes;
  for (int i = 0; i < kTasks; ++i) {
    bytes.push_back(dltest::RandomBytes((96 << 10) + i * 512, 500 + i));
    files_->SetFile("/files/game_" + std::to_string(kFirst + i) + ".zip", bytes.back());
  }
  // While the fifty are listed the transfers crawl (a task takes 48 s at least), so entries in
  // sight are still running or waiting for a worker when a few are paused, however slowly the
  // listing goes; then they run, slowly enough (32 KiB chunks, two workers) to span several
  // samples each.
  files_->SetFaults({.bytesPerSecond = 2 << 10});
  dc_->m_downTaskMgr.SetChunkSize(32 << 10);
  OnUi([&](ui::test::Driver& d) {
    LogIn();
    OpenPage(d);
    int64_t seconds = 1000;
    Detail()->SetClocks([&] { return seconds; }, nullptr, nullptr);
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < kTasks; ++i) {
      seconds += 3;  // past the request guard
      const int id = kFirst + i;
      Detail()->AddTaskGuarded(1, 1, id, 2, L"游戏" + std::to_wstring(id), L"D:\\Games");
    }
    ASSERT_TRUE(RunUntil(d, [&] { return Detail()->Items().size() == static_cast<size_t>(kTasks); }, 120))
        << Detail()->Items().size() << " listed; " << WideToUtf8(Toast());
    // While they run: the groups switched back and forth, a few entries paused and resumed.
    std::vector<int> paused;
    std::ostringstream tried;  // each entry in sight: its state, the click, its state after
    for (int round = 0; round < 6 && Detail()->DownloadedCount() < kTasks; ++round) {
      d.Click(main_, round % 2 ? L"downloading" : L"downloaded");
      d.Advance(600);
      d.Idle();
      if (round == 1) {
        d.Click(main_, L"downloading");
        // The first entries of the group, the ones in sight.
        auto* list = dynamic_cast<ui::ListBox*>(main_->FindControl(L"download_list"));
        std::vector<int> shown;
        for (size_t i = 0; list && i < list->GetCount() && i < 3; ++i)
          if (auto* l = dynamic_cast<ui::Label*>(list->GetItemAt(i)->FindSubControl(L"gameid")))
            shown.push_back(std::stoi(l->GetText()));
        // A task whose last chunk came in just before the click is downloaded, not paused.
        for (int id : shown) {
          const int before = Item(id) ? Item(id)->state : -1;
          const bool clicked = before == 2 && ClickIn(d, id, L"pause");
          const int after = Item(id) ? Item(id)->state : -1;
          tried << " " << id << ": " << before << (clicked ? " clicked " : " not clicked ") << after << ";";
          if (clicked && after != 4) paused.push_back(id);
        }
        for (int id : paused) EXPECT_TRUE(Item(id)->state == 3 || Item(id)->state == 4) << id;
        files_->SetFaults({.bytesPerSecond = 256 << 10});
      }
      usleep(50000);
    }
    d.Click(main_, L"downloading");
    EXPECT_FALSE(paused.empty()) << "no entry in sight was still running:" << tried.str();
    for (int id : paused) {
      // A pause that crossed the end of the last chunk leaves the task downloaded all the same;
      // its report comes from the worker at any moment, also right after a click.
      if (Item(id)->state == 4) continue;
      EXPECT_TRUE(Item(id)->state == 3 || Item(id)->state == 4) << id << ": " << Item(id)->state;
      EXPECT_TRUE(ClickIn(d, id, L"start")) << id;
      EXPECT_TRUE(Item(id)->state == 2 || Item(id)->state == 4) << id << ": " << Item(id)->state;
    }
    ASSERT_TRUE(RunUntil(d, [&] { return Detail()->DownloadedCount() == kTasks; }))
        << Detail()->DownloadedCount() << " of " << kTasks << " downloaded (paused by the test:" << tried.str() << ")\n"
        << Unfinished();
    EXPECT_EQ(Detail()->DownloadingCount(), 0);
    // The throttle: at most one progress update posted per task and second of the run.
    const int64_t ran_s =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count() + 1;
    int64_t posts = 0;
    EXPECT_EQ(Text(L"downloaded"), L"已下载(" + std::to_wstring(kTasks) + L")");
    d.Click(main_, L"downloaded");
    for (int i = 0; i < kTasks; ++i) {
      const int id = kFirst + i;
      SCOPED_TRACE(id);
      std::optional<vyu::DownloadItem> e = Item(id);
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->state, 4);
      EXPECT_EQ(e->groupFlag, L"1");
      EXPECT_EQ(e->totalBytes, bytes[i].size());
      EXPECT_LE(e->progressPosts, ran_s);
      posts += e->progressPosts;
      ASSERT_NE(Entry(id), nullptr);
      EXPECT_EQ(dltest::Sha256(ReadFile(DataFile(id))), dltest::Sha256(bytes[i]));
    }
    EXPECT_GT(posts, 0);  // the figures were shown while the transfers ran

  });
}

}  // namespace
}  // namespace acctest
