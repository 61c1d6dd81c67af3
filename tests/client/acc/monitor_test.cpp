// The monitor window on the shipped skins: figures of each stretch, the sample rings, the delay
// chart (drawn in the window's snapshot), reset, the log, and hiding.
#include "acc_fixture.h"

#include "acc/cmonitorwnd.h"

namespace acctest {
namespace {

class MonitorTest : public AccTest {
 protected:
  void Figures(std::array<int, 7> f) {
    std::lock_guard<std::recursive_mutex> lock(dc_->m_userSession.m_lock);
    for (int i = 0; i < 7; ++i) dc_->m_userSession.m_netFigures[i] = f[i];
  }
  std::wstring Label(CMonitorWnd* m, const wchar_t* n) {
    auto* l = dynamic_cast<ui::Label*>(m->FindControl(n));
    return l ? l->GetText() : L"<missing>";
  }
  std::vector<ui::Control*> Bars(CMonitorWnd* m) {
    auto* region = dynamic_cast<ui::Box*>(m->FindControl(L"chartregion"));
    std::vector<ui::Control*> out;
    for (size_t i = 0; region && i < region->GetCount(); ++i) out.push_back(region->GetItemAt(i));
    return out;
  }
};

TEST_F(MonitorTest, FiguresRingsAndChart) {
  OnUi([&](ui::test::Driver& d) {
    CMonitorWnd* m = um_->GetMonitorWnd();
    ASSERT_NE(m->GetHWND(), nullptr);
    EXPECT_EQ(Label(m, L"totaldelay"), L"00");
    EXPECT_EQ(Label(m, L"usernetdelay"), L"00ms");
    EXPECT_TRUE(Bars(m).empty());

    Figures({30, 1, 500, 5, 0, 12, 2});
    um_->OnEvnBack(EvnData{EVN_NET_QUALITY, 0, 0});
    EXPECT_EQ(Label(m, L"totaldelay"), L"47");
    EXPECT_EQ(Label(m, L"totalmissedrate"), L"3");
    EXPECT_EQ(Label(m, L"usernetdelay"), L"5MS");
    EXPECT_EQ(Label(m, L"usermissedrate"), L"0");
    EXPECT_EQ(Label(m, L"publicnetdelay"), L"30MS");
    EXPECT_EQ(Label(m, L"publicmissedrate"), L"1");
    EXPECT_EQ(Label(m, L"speciallinedelay"), L"12MS");
    EXPECT_EQ(Label(m, L"specialmissedrate"), L"2");
    auto bars = Bars(m);
    ASSERT_EQ(bars.size(), 1u);
    EXPECT_EQ(bars[0]->GetFixedHeight(), 42);
    EXPECT_EQ(bars[0]->GetFixedWidth(), 10);
    EXPECT_EQ(bars[0]->GetBkColor(), L"my_text_color01BC63");

    // Rings of 20, 100 and 200.
    for (int i = 2; i <= 30; ++i) {
      Figures({i, 0, 0, 0, 0, 0, 0});
      m->OnNetQualityTick();
    }
    EXPECT_EQ(m->m_Samples20.size(), 20u);
    EXPECT_EQ(m->m_Samples20.front().delay, 11);
    EXPECT_EQ(m->m_Samples100.size(), 30u);
    EXPECT_EQ(m->m_Samples100.front().delay, 30);
    EXPECT_EQ(Bars(m).size(), 20u);

    // The chart table: bar widths 10/4/2 with spacing 22/2/1; 150 ms gives 210 px.
    struct Row { const wchar_t* button; size_t bars; int width; int spacing; } rows[] = {
        {L"fiveminute", 30, 4, 2}, {L"tenminute", 30, 2, 1}, {L"oneminute", 20, 10, 22}};
    for (const auto& r : rows) {
      d.Down(m, r.button);
      auto b = Bars(m);
      EXPECT_EQ(b.size(), r.bars) << r.button;
      EXPECT_EQ(b.front()->GetFixedWidth(), r.width) << r.button;
      auto* region = dynamic_cast<ui::Box*>(m->FindControl(L"chartregion"));
      EXPECT_EQ(region->GetAttribute(L"childmargin"), std::to_wstring(r.spacing)) << r.button;
    }
    Figures({150, 0, 0, 0, 0, 0, 0});
    m->OnNetQualityTick();
    EXPECT_EQ(Bars(m).back()->GetFixedHeight(), 210);
    Figures({-1, 0, 0, 0, 0, 0, 0});
    m->OnNetQualityTick();
    EXPECT_EQ(Bars(m).back()->GetFixedHeight(), 0);
    Figures({60, 0, 0, 0, 0, 0, 0});
    m->OnNetQualityTick();

    // The snapshot shows bars of the chart colour inside the region.
    m->ShowMonitor();
    d.Idle();
    std::string dir = std::string(KESTRUN_TEST_BIN_DIR) + "/screenshots";
    fs::create_directories(dir);
    ASSERT_TRUE(m->Snapshot(dir + "/monitor_net.png"));
    EXPECT_FALSE(IsWindowEnabled(main_->GetHWND()));
    m->EnsureLayout();
    ui::Control* last = Bars(m).back();
    ui::UiRect r = last->GetPos();
    ui::UiRect region = m->FindControl(L"chartregion")->GetPos();
    EXPECT_EQ(r.bottom, region.bottom);
    EXPECT_EQ(r.GetHeight(), 84);
    EXPECT_GE(r.left, region.left);
    EXPECT_LE(r.right, region.right);

    // Reset keeps the log; copying an empty log still answers.
    dc_->m_userSession.m_monitorTexts.push_back("x");
    std::string* text = new std::string("线路连接成功");
    um_->OnEvnBack(EvnData{EVN_MONITOR_TEXT, 0, (int64_t)(intptr_t)text});
    m->ResetDisplay();
    EXPECT_TRUE(Bars(m).empty());
    EXPECT_EQ(Label(m, L"totaldelay"), L"00");
    EXPECT_EQ(Label(m, L"publicnetdelay"), L"00ms");
    EXPECT_NE(m->GetLogView()->GetText().find(L"线路连接成功"), std::wstring::npos);
    d.Down(m, L"acc_log_btn");
    EXPECT_TRUE(m->GetLogView()->IsVisible());
    ASSERT_TRUE(m->Snapshot(dir + "/monitor_log.png"));

    // The view keeps the newest lines only.
    m->log_max_lines = 3;
    for (int i = 1; i <= 5; ++i) m->AppendLog(L"行" + std::to_wstring(i));
    EXPECT_EQ(m->GetLogView()->GetText(), L"行3\n行4\n行5\n");  // the view keeps CR LF as one break

    // Deactivation hides it and gives the main window back.
    d.Deactivate();
    EXPECT_FALSE(m->IsWindowVisible());
    EXPECT_TRUE(IsWindowEnabled(main_->GetHWND()));
    EXPECT_FALSE(bridge_->m_bGameInfo.load());
  });
}

// "复制日志" copies the log and shows the main window's success toast ("uiSuccess", 285 x 80)
// with "复制成功!" and "加速日志已复制到剪贴板", not a text toast; the monitor stays up under it
// and the toast goes by itself after 2 s. An empty log copies and answers all the same.
TEST_F(MonitorTest, CopyLogShowsTheSuccessToast) {
  OnUi([&](ui::test::Driver& d) {
    CMonitorWnd* m = um_->GetMonitorWnd();
    m->ShowMonitor();
    d.Idle();
    ASSERT_TRUE(d.Down(m, L"acc_log_btn"));
    for (bool empty : {true, false}) {
      SCOPED_TRACE(empty);
      if (!empty) m->AppendLog(L"engine: route ready");
      ui::Clipboard::Clear();
      ASSERT_TRUE(d.Click(m, L"copy_log_btn"));
      ui::Window* toast = ui::test::Driver::FindWindow(L"uiSuccess");
      ASSERT_NE(toast, nullptr);
      EXPECT_EQ(ui::test::Driver::FindWindow(L"Toast"), nullptr);
      EXPECT_EQ(toast->GetWindowRect().GetWidth(), 285);
      EXPECT_EQ(toast->GetWindowRect().GetHeight(), 80);
      EXPECT_EQ(dynamic_cast<ui::Label*>(toast->FindControl(L"main_title"))->GetText(), L"复制成功!");
      EXPECT_EQ(dynamic_cast<ui::Label*>(toast->FindControl(L"content"))->GetText(), L"加速日志已复制到剪贴板");
      EXPECT_TRUE(m->IsWindowVisible()) << "the monitor went away under the toast";
      if (!empty) {
        EXPECT_NE(ui::Clipboard::GetText().find(L"engine: route ready"), std::wstring::npos);
        EXPECT_TRUE(toast->Snapshot(std::string(KESTRUN_TEST_BIN_DIR) + "/screenshots/monitor_copy_log_toast.png"));
      }
      d.Advance(2000);
      EXPECT_EQ(ui::test::Driver::FindWindow(L"uiSuccess"), nullptr);
    }
  });
}

}  // namespace
}  // namespace acctest
