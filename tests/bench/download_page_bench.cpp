// The download page's costs on the shipped skins (headless kit, the real Proto thread and
// transfer workers against the stand-in service's file server over verified HTTPS on loopback):
// the downloadable game list built for 2,000 games and each of its tabs switched to (goal: under
// 200 ms); fifty tasks reporting at once, with the progress updates the task list posts to the
// UI thread counted per task and second (at most one).
//
//   KESTRUN_JOBS=3 scripts/build build/release "" download_page_bench
//   build/release/tests/bin/download_page_bench
// Figures only, never a pass/fail test (label "bench").
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "../client/web/download_page_fixture.h"

namespace acctest {
namespace {

using Clock = std::chrono::steady_clock;
double Ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
double Max(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

const wchar_t* kLabels[] = {L"腾讯平台", L"Steam", L"Origin", L"Uplay", L"Epic", L"Steam,Epic"};

class DownloadPageBench : public DownloadPageTest {};

TEST_F(DownloadPageBench, GameListOf2000Games) {
  const int rounds = 5;
  std::vector<GameInfo> games;
  for (int i = 1; i <= 2000; ++i) games.push_back(Game(20000 + i, kLabels[i % 6]));
  Library(games);
  {
    std::lock_guard<std::recursive_mutex> lock(dc_->m_userSession.m_lock);
    for (int i = 1; i <= 2000; i += 5) dc_->m_userSession.m_freeGameIds.push_back(20000 + i);
  }
  OnUi([&](ui::test::Driver& d) {
    OpenPage(d);
    Page()->GameList()->LoadGamesFromLibrary();
    std::vector<double> build, drawn;
    std::map<std::wstring, std::vector<double>> tabs;
    // Each tab from the one before it ("all" from "free": the whole list rebuilt).
    const wchar_t* order[] = {L"platform", L"Steam", L"Origin", L"Uplay", L"Epic", L"free", L"all", L"downloadcontent"};
    std::map<std::wstring, size_t> shown;
    for (int r = 0; r < rounds; ++r) {
      d.Click(main_, L"downloadcontent");
      d.Idle();
      // The whole list: built, laid out and drawn once.
      auto t0 = Clock::now();
      d.Click(main_, L"all");
      d.Idle();
      main_->EnsureLayout();
      auto t1 = Clock::now();
      main_->Snapshot("/dev/null");
      auto t2 = Clock::now();
      build.push_back(Ms(t0, t1));
      drawn.push_back(Ms(t0, t2));
      for (const wchar_t* tab : order) {
        auto s = Clock::now();
        d.Click(main_, tab);
        d.Idle();
        main_->EnsureLayout();
        main_->Snapshot("/dev/null");
        tabs[tab].push_back(Ms(s, Clock::now()));
        shown[tab] = tab == std::wstring(L"downloadcontent") ? 0 : ListedGames().size();
      }
    }
    printf("download games, 2000 listed (tab \"all\" built and laid out): median %.1f ms, max %.1f ms\n",
           Median(build), Max(build));
    printf("download games, 2000 listed and drawn: median %.1f ms, max %.1f ms\n", Median(drawn), Max(drawn));
    std::vector<double> all;
    for (const wchar_t* tab : order) {
      printf("  tab switch to %-16s (%4zu shown, built, laid out, drawn): median %6.1f ms, max %6.1f ms\n",
             WideToUtf8(tab).c_str(), shown[tab],
             Median(tabs[tab]), Max(tabs[tab]));
      all.insert(all.end(), tabs[tab].begin(), tabs[tab].end());
    }
    printf("download games, any tab switch over 2000 games: median %.1f ms, max %.1f ms (goal: under 200 ms)\n",
           Median(all), Max(all));
  });
}

TEST_F(DownloadPageBench, FiftyTasksReporting) {
  constexpr int kTasks = 50;
  constexpr int kFirst = 300;
  const size_t size = 512 << 10;
  for (int i = 0; i < kTasks; ++i)
    files_->SetFile("/files/game_" + std::to_string(kFirst + i) + ".zip", dltest::RandomBytes(size, 900 + i));
  // 32 KiB chunks taken in turn by the manager's two workers: every task runs over many seconds.
  files_->SetFaults({.bytesPerSecond = 512 << 10});
  OnUi([&](ui::test::Driver& d) {
    LogIn();
    OpenPage(d);
    dc_->m_downTaskMgr.SetChunkSize(32 << 10);
    int64_t seconds = 1000;
    Detail()->SetClocks([&] { return seconds; }, nullptr, nullptr);
    std::vector<Clock::time_point> started(kTasks), finished(kTasks);
    const auto t0 = Clock::now();
    for (int i = 0; i < kTasks; ++i) {
      seconds += 3;
      Detail()->AddTaskGuarded(1, 1, kFirst + i, 2, L"游戏" + std::to_wstring(kFirst + i), L"D:\\Games");
    }
    // The UI loop in step with real time: its sampler asks every running task each 500 ms.
    std::vector<double> turns;
    auto last = Clock::now();
    while (Detail()->DownloadedCount() < kTasks && Ms(t0, Clock::now()) < 120000) {
      usleep(10000);
      auto now = Clock::now();
      d.Advance(static_cast<int64_t>(Ms(last, now)));
      auto s = Clock::now();
      d.Idle();
      turns.push_back(Ms(s, Clock::now()));
      last = now;
      for (const vyu::DownloadItem& e : Detail()->Items()) {
        int i = std::stoi(e.gameIdText) - kFirst;
        if (i < 0 || i >= kTasks) continue;
        if (started[i] == Clock::time_point()) started[i] = now;
        if (e.state == 4 && finished[i] == Clock::time_point()) finished[i] = now;
      }
    }
    const double total = Ms(t0, Clock::now());
    int64_t posts = 0;
    double worst_rate = 0, worst_excess = -1e9;
    int done = 0;
    for (const vyu::DownloadItem& e : Detail()->Items()) {
      int i = std::stoi(e.gameIdText) - kFirst;
      posts += e.progressPosts;
      if (e.state == 4) ++done;
      double listed_s = Ms(started[i], finished[i] == Clock::time_point() ? Clock::now() : finished[i]) / 1000.0;
      if (listed_s > 0) worst_rate = std::max(worst_rate, e.progressPosts / listed_s);
      worst_excess = std::max(worst_excess, e.progressPosts - (listed_s + 1));
    }
    printf("50 tasks of %zu KiB (512 KiB/s a connection, two workers): %d downloaded in %.1f s\n", size >> 10, done,
           total / 1000.0);
    printf("  progress updates posted to the UI: %lld in all, %.2f per task and second overall\n",
           static_cast<long long>(posts), posts / (kTasks * total / 1000.0));
    printf("  worst task: %.2f posts per second listed; posts beyond one a second (+1): %.1f (goal: at most 0)\n",
           worst_rate, worst_excess);
    printf("  UI loop turn while reporting: median %.2f ms, max %.2f ms over %zu turns\n", Median(turns), Max(turns),
           turns.size());
  });
}

}  // namespace
}  // namespace acctest
