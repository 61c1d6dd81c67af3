// The acceleration pane's engine results, figures and choices on the shipped skins.
#include "acc_fixture.h"

namespace acctest {
namespace {

class PaneFiguresTest : public AccTest {};

TEST(PaneRules, ImprovementTable) {
  struct Row { int delay, improvement; } rows[] = {
      {0, 95}, {40, 95}, {41, 94}, {100, 50}, {139, 20}, {140, 20}, {500, 20}, {-1, 20}};
  for (const auto& r : rows) EXPECT_EQ(CCurrentAccPane::Improvement(r.delay), r.improvement) << r.delay;
}

TEST(PaneRules, FlowUnitTable) {
  struct Row { int flow; const wchar_t* text; const wchar_t* unit; } rows[] = {
      {0, L"0", L"K"}, {1024, L"1024", L"K"}, {1025, L"1.0", L"M"}, {1048576, L"1024.0", L"M"},
      {1048577, L"1.0", L"G"}, {3 * 1048576 + 524288, L"3.5", L"G"}};
  for (const auto& r : rows) {
    std::wstring text, unit;
    CCurrentAccPane::FlowText(r.flow, text, unit);
    EXPECT_EQ(text, r.text) << r.flow;
    EXPECT_EQ(unit, r.unit) << r.flow;
  }
}

// Minutes a minor may still accelerate: by the calendar, and only inside the span (UTC+8).
TEST(PaneRules, PlayTimeLeftTable) {
  // 2023-11-14 20:30 in UTC+8 is 12:30 UTC.
  const int64_t at_2030 = 1699965000;
  struct Row { const char* span; const char* birthday; int64_t now; int minutes; } rows[] = {
      {"20:00-21:00", "20100101", at_2030, 30},
      {"20:00-21:00", "20100101", at_2030 + 40 * 60, 0},         // 21:10: past the end
      {"20:00-21:00", "20100101", at_2030 - 60 * 60, 0},         // 19:30: before the start
      {"23:00-01:00", "20100101", at_2030 + 3 * 3600, 90},       // 23:30 across midnight
      {"23:00-01:00", "20100101", at_2030 + 4 * 3600, 30},       // 00:30
      {"20:00-21:00", "19900101", at_2030, 0},                   // an adult
      {"", "20100101", at_2030, 0},
      {"20:00-21:00", "2010", at_2030, 0},
      {"20:00", "20100101", at_2030, 0},
  };
  for (const auto& r : rows)
    EXPECT_EQ(CCurrentAccPane::PlayTimeLeft(r.span, r.birthday, r.now), r.minutes) << r.span << " " << r.now;
}

// The 18th birthday at local midnight ends the minor's rules, whatever the leap days.
TEST(PaneRules, EighteenthBirthdayByCalendar) {
  win32::SetLocalZoneOffsetForTest(480);
  int64_t birthday_18 = ParseDateTime("2023-11-14 00:00:00");  // born 2005-11-14
  // 20:30 UTC+8 on the day before and on the birthday itself.
  int64_t day_before = birthday_18 - 24 * 3600 + 20 * 3600 + 30 * 60;
  EXPECT_EQ(CCurrentAccPane::PlayTimeLeft("20:00-21:00", "20051114", day_before), 30);
  EXPECT_EQ(CCurrentAccPane::PlayTimeLeft("20:00-21:00", "20051114", day_before + 24 * 3600), 0);
  win32::ClearLocalZoneOffsetForTest();
}

// Results 0-5 set the state unless a stop was asked, the user logged out or the start timed
// out; the account results stop and open their windows after the handler returns.
TEST_F(PaneFiguresTest, ResultCodesSetStateAndEffects) {
  AddGame(7, L"Game Seven");
  LoadEngine();
  OnUi([&](ui::test::Driver& d) {
    LogIn();
    ChooseGame(7, 3, 5);
    pane_->m_StopRequested = false;
    for (int code : {0, 1, 2, 3, 4, 5}) {
      pane_->OnEnginAccRes(code);
      EXPECT_EQ(pane_->m_AccState, code);
    }
    pane_->m_StopRequested = true;
    pane_->OnEnginAccRes(2);
    EXPECT_EQ(pane_->m_AccState, 0);
    pane_->m_StopRequested = false;
    dc_->m_userMgr.m_bLogin = false;
    pane_->OnEnginAccRes(2);
    EXPECT_EQ(pane_->m_AccState, 0);
    dc_->m_userMgr.m_bLogin = true;
    pane_->m_TimedOut = true;
    pane_->OnEnginAccRes(2);
    EXPECT_EQ(pane_->m_AccState, 0);
    EXPECT_FALSE(pane_->m_TimedOut);
    pane_->OnEnginAccRes(-1);  // no status
    EXPECT_EQ(pane_->m_AccState, 0);
    pane_->OnEnginAccRes(8);
    EXPECT_EQ(pane_->m_AccState, 0);

    // 7: stop, then the recharge tips, after the handler returns.
    pane_->m_AccState = 2;
    pane_->OnEnginAccRes(7);
    EXPECT_EQ(pane_->m_AccState, 2);
    d.Idle();
    EXPECT_EQ(pane_->m_AccState, 0);
    ExpectRechargeTipsAndClose(d);

    // 10: stop at once and the engine prompt.
    pane_->m_AccState = 1;
    auto engine_prompt = AnswerPrompt(d, L"ok_btn");
    pane_->OnEnginAccRes(10);
    EXPECT_EQ(pane_->m_AccState, 0);
    d.Advance(20);
    EXPECT_EQ(*engine_prompt, L"引擎初始化失败！");

    // 50: the real-name box, its buttons hide it.
    pane_->m_AccState = 1;
    pane_->OnEnginAccRes(50);
    EXPECT_EQ(pane_->m_AccState, 0);
    EXPECT_TRUE(Visible(L"norealauth_box"));
    d.Click(main_, L"gotoauth_btn");
    EXPECT_FALSE(Visible(L"norealauth_box"));
    EXPECT_NE(UmainLog().find("ShowNoRealNameAuthorWnd"), std::string::npos);

    // 51: the minor's box.
    pane_->OnEnginAccRes(51);
    EXPECT_TRUE(Visible(L"realauthprotect_box"));
    d.Click(main_, L"protectok_btn");
    EXPECT_FALSE(Visible(L"realauthprotect_box"));
  });
}

// Figures while accelerated: delay colour and "---", improvement with jitter, and the network
// warning decided on the 21st event.
TEST_F(PaneFiguresTest, FiguresColoursAndNetTips) {
  AddGame(7, L"Game Seven");
  OnUi([&](ui::test::Driver& d) {
    ChooseGame(7, 3, 5);
    int jitter = 0;
    pane_->random_source = [&] { return jitter; };
    auto figures = [&](int delay, int loss, int flow) {
      std::lock_guard<std::recursive_mutex> lock(dc_->m_userSession.m_lock);
      dc_->m_userSession.m_netFigures[0] = delay;
      dc_->m_userSession.m_netFigures[1] = loss;
      dc_->m_userSession.m_netFigures[2] = flow;
    };
    // Not accelerated: only copied.
    figures(55, 2, 2048);
    pane_->OnNetQualityTick();
    EXPECT_EQ(pane_->m_Figures[0], 55);
    EXPECT_EQ(Text(L"delay_data_lb"), L"00");

    pane_->m_AccDisplay = 2;
    struct Row { int delay; const wchar_t* text; const wchar_t* colour; } rows[] = {
        {79, L"79", L"green"}, {80, L"80", L"yellow"}, {99, L"99", L"yellow"}, {100, L"100", L"red"}, {-1, L"---", L"green"}};
    for (const auto& r : rows) {
      figures(r.delay, 3, 1025);
      pane_->OnNetQualityTick();
      auto* l = dynamic_cast<ui::Label*>(main_->FindControl(L"delay_data_lb"));
      EXPECT_EQ(l->GetText(), r.text);
      EXPECT_EQ(l->GetStateTextColor(ui::kControlStateNormal), r.colour);
    }
    EXPECT_EQ(Text(L"loss_data_lb"), L"3");
    EXPECT_EQ(Text(L"flow_data_lb"), L"1.0");
    EXPECT_EQ(Text(L"flush_unit"), L"M");
    jitter = 1;
    figures(40, 0, 10);
    pane_->OnNetQualityTick();
    EXPECT_EQ(Text(L"delay_data_lb"), L"41");
    EXPECT_EQ(Text(L"promote_data_lb"), L"96");

    // Net tips: 20 samples, the 21st decides and is dropped.
    jitter = 0;
    pane_->m_DelaySamples.clear();
    auto batch = [&](std::vector<int> delays) {
      for (int v : delays) {
        figures(v, 0, 0);
        pane_->OnNetQualityTick();
      }
    };
    std::vector<int> steady(20, 60);
    batch(steady);
    EXPECT_FALSE(Visible(L"net_tips"));
    batch({60});
    EXPECT_FALSE(Visible(L"net_tips"));
    EXPECT_TRUE(pane_->m_DelaySamples.empty());
    std::vector<int> spread(19, 47);
    spread.push_back(10);  // average 45, minimum 10
    batch(spread);
    batch({47});
    EXPECT_TRUE(Visible(L"net_tips"));
    // The warning covers neither the start row nor the adverts below it.
    main_->EnsureLayout();
    ui::UiRect tips = main_->FindControl(L"net_tips")->GetPos();
    for (const wchar_t* other : {L"adv1", L"adv2", L"start_acc_btn", L"current_game_btn"}) {
      ui::UiRect both = tips;
      EXPECT_FALSE(both.Intersect(main_->FindControl(other)->GetPos())) << win32::WideToUtf8(other);
    }
    batch(std::vector<int>(20, 101));
    batch({101});
    EXPECT_TRUE(Visible(L"net_tips"));
    batch(std::vector<int>(20, 70));
    batch({70});
    EXPECT_FALSE(Visible(L"net_tips"));
  });
}

// Choices: the short line name, the mode text, the start button's state, event 39.
TEST_F(PaneFiguresTest, ChoicesLineNamesModesAndStartButton) {
  AddGame(7, L"Game Seven");
  AddGame(0, L"No Id");
  OnUi([&](ui::test::Driver& d) {
    ChooseGame(7, 3, 0, L"");
    EXPECT_EQ(Text(L"node_lbtn"), L"中部专线");
    EXPECT_FALSE(Enabled(L"start_acc_btn"));
    SelectAttribute l;
    l.kind = 2;
    l.id = 11;
    l.name = L"华南（广州电信）";
    l.linetype = 1;
    EXPECT_TRUE(pane_->SetSelectAttribute(l));
    EXPECT_EQ(Text(L"node_lbtn"), L"华南");
    EXPECT_EQ(pane_->m_LineName, L"华南（广州电信）");
    EXPECT_EQ(Text(L"model_lbtn"), L"模式四");
    EXPECT_TRUE(Enabled(L"start_acc_btn"));
    EXPECT_EQ(bridge_->GetNodeName(), L"华南（广州电信）");
    l.linetype = 0;
    pane_->SetSelectAttribute(l);
    EXPECT_EQ(Text(L"model_lbtn"), L"模式一");
    l.id = -1;
    l.name = L"x";
    EXPECT_FALSE(pane_->SetSelectAttribute(l));
    EXPECT_EQ(Text(L"node_lbtn"), L"华南");

    // A game with id 0 keeps the start button disabled.
    ChooseGame(0, 3, 12);
    EXPECT_FALSE(Enabled(L"start_acc_btn"));

    struct Row { int mode; const wchar_t* text; } rows[] = {
        {0, L"模式一"}, {1, L"模式二"}, {2, L"模式三"}, {3, L""}, {4, L"模式四"}, {-1, L""}};
    for (const auto& r : rows) {
      pane_->OnAccModeChanged(r.mode);
      EXPECT_EQ(Text(L"model_lb"), r.text) << r.mode;
      SettingInfo info;
      dc_->m_clientConfig.GetSettingInfo(info);
      EXPECT_EQ(info.accmodel, r.mode);
    }
  });
}

// The per-game server mode: a server whose stored mode differs from accmodel switches it and
// sends the mode command; an equal one sends nothing.
TEST_F(PaneFiguresTest, ApplyGameSvrModeSendsModeOnlyOnChange) {
  AddGame(7, L"Game Seven");
  LoadEngine();
  OnUi([&](ui::test::Driver& d) {
    ChooseGame(7, 3, 5);
    Api<PFN_DravikTest_Reset>("DravikTest_Reset")();
    SettingInfo info;
    dc_->m_clientConfig.GetSettingInfo(info);
    info.accmodel = 0;
    dc_->m_clientConfig.SetSettingInfo(info);
    pane_->ApplyGameSvrMode(3);  // no stored mode: 0 = accmodel
    pane_->SetGameSvrMode(0, 4, 0, 1);
    EXPECT_TRUE(CLogicHelper::GetGameSvrMode(7, 4));
    pane_->ApplyGameSvrMode(4);
    dc_->m_clientConfig.GetSettingInfo(info);
    EXPECT_EQ(info.accmodel, 1);
    pane_->SetGameSvrMode(0, 4, 0, 0);
    EXPECT_FALSE(CLogicHelper::GetGameSvrMode(7, 4));
    pane_->SetGameSvrMode(0, 4, 0, 2);
    EXPECT_FALSE(CLogicHelper::GetGameSvrMode(7, 4));
  });
  ASSERT_TRUE(WaitCalls("SetUserData", 1));
  EXPECT_EQ(CallCount("SetUserData"), 1);
  EXPECT_NE(Calls().find("\"evn\":\"setmode\""), std::string::npos) << Calls();
}

}  // namespace
}  // namespace acctest
