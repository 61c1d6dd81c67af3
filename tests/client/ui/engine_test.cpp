// What the main frame's windows hand to the engine, read from the simulated engine's journal:
// the mode change asks the line group again for the acceleration pane's own game and server
// (never 0, 0) and sends the saved mode, a banner click reports its advert id, and a game
// report carries its kind and text. One test: the engine stays loaded for the process.
#include <dlfcn.h>

#include "dravik_test.h"
#include "frame_fixture.h"
#include "ui/caboutwnd.h"
#include "ui/cmainpage.h"
#include "ui/csetbownd.h"
#include "wait_until.h"
#include "mainframe_access.h"

namespace {

using frametest::FrameTest;

class EngineTest : public FrameTest {
 protected:
  template <typename F>
  F Api(const char* name) {
    return reinterpret_cast<F>(GetProcAddress(dc_->m_engineLogicHelper.m_hModule.load(), name));
  }
  std::string Calls() {
    auto calls = Api<PFN_DravikTest_Calls>("DravikTest_Calls");
    std::string text(1 << 16, '\0');
    int n = calls(text.data(), static_cast<int32_t>(text.size()));
    text.resize(std::min<size_t>(n, text.size() - 1));
    return text;
  }
  bool WaitCall(const char* name, int count) {
    return Api<PFN_DravikTest_WaitCalls>("DravikTest_WaitCalls")(name, count, 60000) == 1;
  }
};

TEST_F(EngineTest, ModeChangeBannerClickAndGameReportReachTheEngine) {
  std::filesystem::copy_file(std::string(KESTRUN_TEST_BIN_DIR) + "/Dravik.dll", app_ + "/Dravik.dll");
  std::atomic<int> loaded{-2};
  PostTask(THREAD_ENGIN, [&] { loaded = dc_->m_engineLogicHelper.Init(); });
  ASSERT_TRUE(kestest::Eventually("the engine thread loaded the engine", [&] { return loaded != -2; }));
  ASSERT_TRUE(dc_->m_engineLogicHelper.IsLoaded());
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = MakeMain();
    main->ShowWindow(true, true);
    Panes(main).m_pCurrentAccPane->m_GameId = 77;
    Panes(main).m_pCurrentAccPane->m_ServerId = 5;
    CSet_BoWnd* wnd = CSet_BoWnd::Open(main->GetHWND(), main->Hosts());
    d.Click(wnd, L"accset");
    dynamic_cast<ui::Option*>(wnd->FindControl(L"module_1"))->Selected(true, false);
    ui::Control* yes = wnd->FindControl(L"accarea")->FindSubControl(L"yes");
    wnd->EnsureLayout();
    ui::UiRect r = yes->GetPos();
    d.ClickAt(wnd, (r.left + r.right) / 2, (r.top + r.bottom) / 2);
    ASSERT_TRUE(WaitCall("GetGroupLine", 1));
    ASSERT_TRUE(WaitCall("SetUserData", 1));
    std::string calls = Calls();
    EXPECT_NE(calls.find("GetGroupLine|77,5"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("GetGroupLine|0,0"), std::string::npos) << calls;
    EXPECT_NE(calls.find("\"setmode\""), std::string::npos) << calls;
    EXPECT_EQ(dc_->m_engineLogicHelper.m_nGameId.load(), 77);

    auto* page = new CMainPage(L"qzf\\main\\main.xml", main);
    Panes(main).m_pMainPage.reset(page);
    page->AddToShow(dynamic_cast<ui::Box*>(main->FindControl(L"function_operation_vb")));
    ASSERT_TRUE(WaitFor([&] { return page->banner()->IsPageLoaded(); }));
    page->banner()->RaisePageCall(
        L"CallCplusBanner",
        R"({"message":{"operation":"openbrowser","url":"https://www.kestrun.com/web/activity.html?id=17","id":"17"}})");
    ASSERT_TRUE(WaitCall("BannerBury", 1));
    EXPECT_NE(Calls().find("BannerBury|17"), std::string::npos) << Calls();

    auto* report = new CGameReportWnd(main->GetHWND(), main);
    report->ShowReportWnd();
    d.Focus(report, L"game_name_edit");
    d.Type(report, L"星际战甲");
    d.Click(report, L"report_ok_btn");
    ASSERT_TRUE(WaitCall("ReportGame", 1));
    EXPECT_NE(Calls().find("ReportGame|0,星际战甲"), std::string::npos) << Calls();
  });
}

}  // namespace
