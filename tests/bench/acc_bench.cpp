// The acceleration page's costs on the shipped skins (headless kit, the real worker threads and
// engine library): the game list built for 3000 games and each tab switched to; one search
// keystroke over 5000 games; one figures event with 200 bars in the monitor's chart; a click on
// "start_acc_btn" until StartAccerate reaches the engine.
//
//   KESTRUN_JOBS=3 scripts/build build/release "" acc_bench && build/release/tests/bin/acc_bench
// Figures only, never a pass/fail test (label "bench").
#include <chrono>
#include <cstdio>

#include "../client/acc/acc_fixture.h"
#include "acc/cmonitorwnd.h"
#include "acc/csearchpane.h"
#include "../client/ui/mainframe_access.h"

namespace acctest {
namespace {

using Clock = std::chrono::steady_clock;
double Ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

const wchar_t* kLabels[] = {L"平台", L"steam", L"Origin", L"UPLAY", L"Epic", L""};

std::vector<GameInfo> Library(int count) {
  std::vector<GameInfo> games;
  for (int i = 1; i <= count; ++i) {
    GameInfo g;
    g.id = 10000 + i;
    g.title = L"Game " + std::to_wstring(i);
    g.alias = L"alias" + std::to_wstring(i);
    g.game_label = kLabels[i % 6];
    g.is_free = i % 7 == 0;
    GameAreaInfo a;
    a.area_id = 1;
    a.title = L"电信一区";
    g.areas.push_back(a);
    games.push_back(g);
  }
  return games;
}

class AccBench : public AccTest {};

TEST_F(AccBench, Figures) {
  const int rounds = 5;
  LoadEngine();
  OnUi([&](ui::test::Driver& d) {
    // Game list: 3000 games, then every tab of the page (kinds 2 to 8).
    {
      std::lock_guard<std::recursive_mutex> lock(dc_->m_userSession.m_lock);
      dc_->m_userSession.m_gameList1 = Library(3000);
    }
    CGameListPane* list = Panes(main_).m_pGameListPane.get();
    std::vector<double> build, tabs;
    for (int r = 0; r < rounds; ++r) {
      list->ClearAll();
      d.Idle();
      auto t0 = Clock::now();
      list->RefreshGameList(dc_->m_userSession.m_gameListText1, dc_->m_userSession.m_gameList1);
      list->ShowPage(2, true);
      d.Idle();
      auto t1 = Clock::now();
      build.push_back(Ms(t0, t1));
      for (int kind = 3; kind <= 8; ++kind) {
        TabModeItem tab;
        tab.v0 = kind;
        auto s = Clock::now();
        main_->FilterGameList(tab);
        d.Idle();
        tabs.push_back(Ms(s, Clock::now()));
      }
    }
    printf("game list, 3000 games built and shown: median %.2f ms\n", Median(build));
    printf("game list, one tab switch over 3000 games: median %.2f ms\n", Median(tabs));

    // Search: one keystroke over 5000 games.
    {
      std::lock_guard<std::recursive_mutex> lock(dc_->m_userSession.m_lock);
      dc_->m_userSession.m_gameList1 = Library(5000);
    }
    auto* edit = dynamic_cast<ui::RichEdit*>(main_->FindControl(L"search_edit"));
    d.Focus(main_, L"search_edit");
    std::vector<double> keys;
    for (int r = 0; r < rounds * 4; ++r) {
      edit->SetText(L"");
      d.Idle();
      auto s = Clock::now();
      edit->SetText(r % 2 ? L"game 12" : L"ALIAS4");
      d.Idle();
      keys.push_back(Ms(s, Clock::now()));
    }
    printf("search, one keystroke over 5000 games: median %.2f ms\n", Median(keys));
    main_->SetFocus(nullptr);
    d.Idle();

    // Monitor: the 10-minute chart holds 200 bars; one more figures event redraws it.
    CMonitorWnd* mon = um_->GetMonitorWnd();
    mon->ShowMonitor();
    d.Click(mon, L"tenminute");
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard<std::recursive_mutex> lock(dc_->m_userSession.m_lock);
        int f[7] = {20 + i % 60, i % 3, 500, 5, 0, 12, 2};
        std::copy(f, f + 7, dc_->m_userSession.m_netFigures);
      }
      um_->OnEvnBack(EvnData{EVN_NET_QUALITY, 0, 0});
    }
    d.Idle();
    auto* region = dynamic_cast<ui::Box*>(mon->FindControl(L"chartregion"));
    std::vector<double> events;
    for (int r = 0; r < rounds * 4; ++r) {
      auto s = Clock::now();
      um_->OnEvnBack(EvnData{EVN_NET_QUALITY, 0, 0});
      mon->EnsureLayout();
      mon->Snapshot("/dev/null");
      events.push_back(Ms(s, Clock::now()));
    }
    printf("monitor, one figures event with %zu bars (update, layout, draw): median %.2f ms\n",
           region ? region->GetCount() : (size_t)0, Median(events));
    mon->HideMonitor();
    d.Idle();

    // Start: the click to the engine's StartAccerate (the engine thread's own work included).
    AddGame(7, L"Game Seven");
    LogIn();
    std::vector<double> starts;
    for (int r = 0; r < rounds; ++r) {
      ChooseGame(7, 3, 5);
      d.Idle();
      int before = CallCount("StartAccerate");
      auto s = Clock::now();
      d.Click(main_, L"start_acc_btn");
      WaitCalls("StartAccerate", before + 1);
      starts.push_back(Ms(s, Clock::now()));
      pane_->StopAcc();
      Api<PFN_DravikTest_WaitIdle>("DravikTest_WaitIdle")(60000);
      d.Idle();
    }
    printf("start, click on start_acc_btn to StartAccerate in the engine: median %.2f ms\n", Median(starts));
  });
}

}  // namespace
}  // namespace acctest
