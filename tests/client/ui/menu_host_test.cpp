// The settings menu built against a recording host instead of the main window: its entries
// ask the host for the repair tool, the settings and about windows, and the exit, which asks
// first while a game is accelerated.
#include "frame_fixture.h"
#include "ui/cmenupane.h"
#include "../acc/fake_hosts.h"

namespace {

using fakehost::FakeHost;

class MenuHostTest : public frametest::FrameTest {};

TEST_F(MenuHostTest, EntriesAskTheHostAndTheExitAsksFirstWhileAccelerating) {
  OnUi([&](ui::test::Driver& d) {
    FakeHost host;
    auto open = [&] {
      auto* menu = new CMenuPane(nullptr, host.Hosts());
      menu->ShowMenu();
      return menu;
    };
    const std::pair<const wchar_t*, const wchar_t*> entries[] = {
        {L"acc_tool_btn", L"ShowRepairTool"},
        {L"system_set_btn", L"ShowSettingsWnd"},
        {L"about_btn", L"ShowAboutWnd"},
    };
    for (const auto& [entry, call] : entries) {
      SCOPED_TRACE(entry);
      host.calls.clear();
      CMenuPane* menu = open();
      ASSERT_TRUE(d.Down(menu, entry));
      EXPECT_EQ(host.calls, std::vector<std::wstring>{call});
      menu->Close(1);
      d.Idle();
    }
    // Exit: at once while idle; while accelerating only after the question is answered with OK.
    const wchar_t kQuestion[] = L"ShowModalPrompt 您正在加速游戏，退出客户端会\n停止加速，确认退出吗？|确定";
    struct Row {
      bool accelerating;
      int answer;
      std::vector<std::wstring> calls;
    } rows[] = {
        {false, 2, {L"ExitClient"}},
        {true, 2, {kQuestion}},
        {true, 1, {kQuestion, L"ExitClient"}},
    };
    for (const Row& r : rows) {
      SCOPED_TRACE(r.accelerating * 10 + r.answer);
      host.calls.clear();
      host.accelerating = r.accelerating;
      host.modal_answer = r.answer;
      CMenuPane* menu = open();
      ASSERT_TRUE(d.Down(menu, L"exit_btn"));
      d.Idle();  // the exit step is posted
      EXPECT_EQ(host.calls, r.calls);
      if (ui::Window* left = ui::test::Driver::FindWindow(L"uiMenu")) left->Close(1);
      d.Idle();
    }
  });
}

}  // namespace
