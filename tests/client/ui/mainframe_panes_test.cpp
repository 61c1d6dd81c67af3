// The main window's panes in their containers, from the built skins: the navigation bar, the
// game pane and the home page, the acceleration pane and the game list inside the game pane's
// box, the search box in the title row; and a game pane skin without that box, which leaves the
// two inner panes unattached while the window still opens, shows and closes.
#include <minizip/zip.h>

#include "mainframe_fixture.h"
#include "acc/ccurrentaccpane.h"
#include "acc/cgameaccpane.h"
#include "acc/cgamelistpane.h"
#include "acc/csearchpane.h"
#include "ui/cleftnavigationbarpane.h"
#include "ui/cmainpage.h"
#include "../../resources/memory_zip.h"
#include "mainframe_access.h"

namespace mftest {
namespace {

// The built archive with one entry's bytes replaced, as a new zip in memory.
std::string ArchiveWith(const std::string& archive, const std::string& entry, const std::string& bytes,
                        const std::string& scratch) {
  std::map<std::string, std::string> all = testzip::ReadAll(archive.data(), archive.size());
  EXPECT_TRUE(all.count(entry)) << entry;
  all[entry] = bytes;
  zipFile zip = zipOpen64(scratch.c_str(), APPEND_STATUS_CREATE);
  EXPECT_NE(zip, nullptr);
  if (!zip) return std::string();
  for (const auto& [name, data] : all) {
    zip_fileinfo info{};
    zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 1, 0);
    zipWriteInFileInZip(zip, data.data(), static_cast<unsigned>(data.size()));
    zipCloseFileInZip(zip);
  }
  zipClose(zip, nullptr);
  return ReadBytes(scratch);
}

// The container a pane's first named control sits in: walks up from the control to `box`.
bool Inside(ui::Control* control, ui::Control* box) {
  for (ui::Control* c = control; c; c = c->GetParent())
    if (c == box) return true;
  return false;
}

TEST_F(MainFrameTest, PanesSitInTheirContainers) {
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = MakeMain();
    ui::Control* nav_box = main->FindControl(L"switch_vb");
    ui::Control* function_box = main->FindControl(L"function_operation_vb");
    ui::Control* search_box = main->FindControl(L"search_vb");
    ui::Control* acc_box = main->FindControl(L"acc_and_list_vb");
    ASSERT_NE(nav_box, nullptr);
    ASSERT_NE(function_box, nullptr);
    ASSERT_NE(search_box, nullptr);
    ASSERT_NE(acc_box, nullptr) << "the game pane brings the box of the acceleration pane and the list";
    struct Row {
      const wchar_t* control;  // a control of the pane's own skin
      ui::Control* container;
    };
    const Row rows[] = {
        {L"navigation_bar", nav_box},         // the navigation bar
        {L"acc_pane", function_box},          // the game pane
        {L"mainbox", function_box},           // the home page
        {L"current_acc_pane", acc_box},       // the acceleration pane, in the game pane's box
        {L"game_list_pane", acc_box},         // the game list, beside it
        {L"search_box", search_box},          // the search box in the title row
    };
    for (const Row& r : rows) {
      ui::Control* c = main->FindControl(r.control);
      ASSERT_NE(c, nullptr) << win32::WideToUtf8(r.control);
      EXPECT_TRUE(Inside(c, r.container)) << win32::WideToUtf8(r.control);
    }
    d.Idle();
  });
}

TEST_F(MainFrameTest, GamePaneSkinWithoutItsListBoxStillGivesAWorkingWindow) {
  const std::string entry = "resources/themes/default/qzf/game_acc/game_acc.xml";
  const std::string bare =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Window><VBox name=\"acc_pane\" visible=\"false\">"
      "<Label name=\"only_text\" text=\"x\"/></VBox></Window>";
  std::string changed = ArchiveWith(archive_, entry, bare, root_ + "/changed.zip");
  ASSERT_FALSE(changed.empty());
  ui::GlobalManager::Shutdown();
  ui::GlobalManager::Startup(L"resources\\themes\\default\\", false);
  ASSERT_TRUE(ui::GlobalManager::OpenResZip(changed.data(), changed.size(), ""));
  ASSERT_TRUE(ui::GlobalManager::LoadGlobalResource());
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = MakeMain();
    ASSERT_NE(main->GetHWND(), nullptr);
    EXPECT_EQ(main->FindControl(L"acc_and_list_vb"), nullptr);
    // The game pane itself is attached; its two inner panes found no box and stay out.
    EXPECT_TRUE(Inside(main->FindControl(L"acc_pane"), main->FindControl(L"function_operation_vb")));
    EXPECT_EQ(main->FindControl(L"current_acc_pane"), nullptr);
    EXPECT_EQ(main->FindControl(L"game_list_pane"), nullptr);
    ASSERT_NE(Panes(main).m_pCurrentAccPane, nullptr);
    ASSERT_NE(Panes(main).m_pGameListPane, nullptr);
    // The rest of the window works: the navigation bar and home page are there, the window
    // shows, and its close button still reaches the exit window of a fresh setting.
    EXPECT_NE(main->FindControl(L"navigation_bar"), nullptr);
    EXPECT_NE(main->FindControl(L"mainbox"), nullptr);
    main->ShowWindow(true, true);
    EXPECT_TRUE(main->IsWindowVisible());
    d.Click(main, L"systemclosebtn");
    d.Idle();
    ui::Window* exit_wnd = d.FindWindow(L"uiExit");
    ASSERT_NE(exit_wnd, nullptr);
    EXPECT_TRUE(exit_wnd->IsWindowVisible());
  });
}

}  // namespace
}  // namespace mftest

namespace mftest {
namespace {

// The home page's announcements over a start: with the service down, the list of the last run
// ("broadcast.txt") stays shown when the fetch fails; once the service answers, the home page
// shows its announcements with their dates.
TEST_F(MainFrameTest, HomePageKeepsTheCachedAnnouncementsUntilAFetchSucceeds) {
  WriteBytes(DataFile("broadcast.txt"),
             R"({"code":0,"data":{"total":2,"current_page":1,"list":[)"
             R"({"id":7,"title":"昨天的公告","summary":"s","publish_time_year":"2026","publish_time_month":"12","publish_time_day":"12"},)"
             R"({"id":8,"title":"昨天的活动","summary":"s","publish_time_year":"2026","publish_time_month":"12","publish_time_day":"11"}]}})");
  for (int i = 0; i < 3; ++i) sim_.Script("GET", "/api/news", simsvc::Answer::Status(503, "down"));
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = MakeMain();
    main->ShowWindow(true, false);
    auto* list = dynamic_cast<ui::ListBox*>(main->FindControl(L"msg_list"));
    ASSERT_NE(list, nullptr);
    auto titles = [&] {
      std::vector<std::wstring> out;
      for (size_t i = 0; i < list->GetCount(); ++i) {
        auto* l = dynamic_cast<ui::Label*>(list->GetItemAt(i)->FindSubControl(L"title"));
        auto* t = dynamic_cast<ui::Label*>(list->GetItemAt(i)->FindSubControl(L"publishtime"));
        out.push_back((l ? l->GetText() : L"?") + L" " + (t ? t->GetText() : L"?"));
      }
      return out;
    };
    // The start-up batch with the service's news down: its cached list, then the failed fetch.
    RunOn(THREAD_PROTO, [this] { CLogicHelper::RunStartupBatch(dc_); });
    d.Idle();
    EXPECT_EQ(sim_.Count("/api/news"), 3);
    EXPECT_EQ(titles(), (std::vector<std::wstring>{L"昨天的公告 2026-12-12", L"昨天的活动 2026-12-11"}));
    EXPECT_EQ(Log().find("CMainPage::RequestContent  data error"), std::string::npos);
    // The service back: its whole answer (count and list) replaces the cached one.
    RunOn(THREAD_PROTO, [] { CLogicHelper::GetBroadcastList(); });
    d.Idle();
    EXPECT_EQ(titles(), (std::vector<std::wstring>{L"维护公告 2026-12-09", L"新游上线 2026-12-05", L"周末活动 2026-12-01"}));
    EXPECT_EQ(Log().find("CMainPage::RequestContent  total = 0"), std::string::npos);
  });
}

}  // namespace
}  // namespace mftest
