// The feedback window with its real skin: the service-hours rule, the submit's refusals, the
// screenshots chosen through the file dialog, and a report that reaches the stand-in service
// with its exact fields, success shown only after the service took it.
#include "frame_fixture.h"
#include "ui/cleftnavigationbarpane.h"
#include "ui/coldwnd.h"
#include <commdlg.h>
#include "mainframe_access.h"
#include "picture_probe.h"

namespace {

using frametest::FrameTest;

class FeedbackTest : public FrameTest {
 protected:
  void TearDown() override {
    win32::ScriptFileDialogsForTest({});  // later dialogs are cancelled
    ResetProblemReportLimit();
    FrameTest::TearDown();
  }
  COldWnd* Open(CMainFrameHost* main) {
    COldWnd* wnd = COldWnd::ShowFeedbackWnd(main->GetHWND());
    wnd->ShowWindow(true, true);
    return wnd;
  }
  void SetText(ui::Window* w, const wchar_t* name, const std::wstring& text) {
    dynamic_cast<ui::RichEdit*>(w->FindControl(name))->SetText(text);
  }
  void Tick(ui::Window* w, const wchar_t* name, bool on) {
    if (auto* c = dynamic_cast<ui::CheckBox*>(w->FindControl(name))) c->Selected(on, false);
    if (auto* o = dynamic_cast<ui::Option*>(w->FindControl(name))) o->Selected(on, false);
  }
  // The text of the newest toast window.
  std::wstring LastToast() {
    std::wstring text;
    for (ui::Window* w : ui::Window::AllWindows()) {
      if (w->GetWindowClassName() != L"Toast") continue;
      if (auto* c = dynamic_cast<ui::RichEdit*>(w->FindControl(L"content"))) text = c->GetText();
    }
    return text;
  }
  void SetLocalTime(int hour, int minute) {
    // 2026-12-14 hh:mm local (UTC+8).
    win32::SetFakeClock(1797177600000LL + (hour * 60 + minute) * 60000LL, GetTickCount64());
  }
  std::string WritePng(const std::string& name) {
    std::string path = app_ + "/" + name;
    // A 1 x 1 PNG.
    static const unsigned char png[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48,
                                        0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
                                        0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x44, 0x41, 0x54, 0x78,
                                        0x9C, 0x63, 0xF8, 0xCF, 0xC0, 0xF0, 0x1F, 0x00, 0x05, 0x00, 0x01, 0xFF, 0x89, 0x99,
                                        0x3D, 0x1D, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png), sizeof(png));
    return path;
  }
};

TEST_F(FeedbackTest, ServiceHoursAreStrict) {
  dc_->m_customerSetting.customer_link_time_range = "09:00-18:00";
  struct Row {
    int h, m;
    bool open;
  } rows[] = {{9, 0, false}, {9, 1, true}, {17, 59, true}, {18, 0, false}, {3, 0, false}};
  for (const Row& r : rows) {
    SetLocalTime(r.h, r.m);
    EXPECT_EQ(COldWnd::IsServiceOnline(), r.open) << r.h << ":" << r.m;
  }
  SetLocalTime(23, 30);
  dc_->m_customerSetting.customer_link_time_range = "22:00-02:00";  // past midnight: never open
  EXPECT_FALSE(COldWnd::IsServiceOnline());
  dc_->m_customerSetting.customer_link_time_range = "09:00";
  EXPECT_FALSE(COldWnd::IsServiceOnline());
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = MakeMain();
    dc_->m_customerSetting.customer_link_time_range = "09:00-18:00";
    SetLocalTime(10, 0);
    COldWnd* wnd = Open(main);
    EXPECT_EQ(dynamic_cast<ui::Button*>(wnd->FindControl(L"submitanddownload"))->GetText(), L"提交反馈并联系在线客服");
    wnd->CloseWnd();
    SetLocalTime(20, 0);
    wnd = Open(main);
    EXPECT_EQ(dynamic_cast<ui::Button*>(wnd->FindControl(L"submitanddownload"))->GetText(), L"提交反馈");
  });
}

TEST_F(FeedbackTest, SubmitRefusals) {
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = MakeMain();
    main->ShowWindow(true, true);
    COldWnd* wnd = Open(main);
    EXPECT_FALSE(main->IsWindowEnabled());
    const std::wstring fourteen = L"一二三四五六七八九十一二三四";
    struct Row {
      const char* name;
      bool problem;
      std::wstring text;
      std::wstring qq;
      std::wstring toast;  // empty: accepted
    } rows[] = {
        {"no problem ticked", false, fourteen + L"五", L"12345", L"    请选择一个问题     "},
        {"14 units", true, L"  " + fourteen + L" \r\n", L"12345",
         L"请您详细描述问题以便于我们快速帮助您解决问题，问题描述最低不得少于15个字。"},
        {"qq of 3", true, fourteen + L"五", L"123", L"      请您填写正确QQ号,再提交     "},
        {"no qq", true, fourteen + L"五", L"", L"      请您填写正确QQ号,再提交     "},
        {"qq with a letter", true, fourteen + L"五", L"1234a", L"      请您填写正确QQ号,再提交     "},
        {"qq with a space", true, fourteen + L"五", L"1234 5", L"      请您填写正确QQ号,再提交     "},
    };
    for (const Row& r : rows) {
      Tick(wnd, L"delay", r.problem);
      SetText(wnd, L"advicetext", r.text);
      SetText(wnd, L"qqname", r.qq);
      wnd->OnSubmit();
      EXPECT_EQ(LastToast(), r.toast) << r.name;
      EXPECT_NE(ui::test::Driver::FindWindow(L"old version window"), nullptr) << r.name;
    }
    EXPECT_EQ(sim_->Count("/tools/user/error_report"), 0);
    // The box takes 11 characters at most, so a 12-digit number cannot be given.
    SetText(wnd, L"qqname", L"123456789012");
    EXPECT_EQ(dynamic_cast<ui::RichEdit*>(wnd->FindControl(L"qqname"))->GetText(), L"12345678901");
    EXPECT_TRUE(d.Snapshot(wnd, ShotPath("feedback")));
  });
}

TEST_F(FeedbackTest, PicturesThenReportReachTheServiceWithExactFields) {
  {
    std::lock_guard<std::recursive_mutex> lock(dc_->m_userLock);
    dc_->m_userMgr.m_token = "tok";
  }
  dc_->m_userSession.m_systemVersion = "Windows 10 x64";
  dc_->m_clientConfig.m_strVersion = L"2.0.3.15";
  dc_->m_customerSetting.customer_link_time_range = "09:00-18:00";
  dc_->m_customerSetting.customer_toast_message = "客服已下班";
  std::filesystem::create_directories(app_ + "/log");
  std::ofstream(app_ + "/log/umain.log", std::ios::app) << "x\n";
  const std::string a = WritePng("a.png"), b = WritePng("b.png");
  // The first and third dialogs choose a picture, the second is cancelled.
  win32::ScriptFileDialogsForTest({a, std::nullopt, b});
  OnUi([&](ui::test::Driver& d) {
    SetLocalTime(20, 0);  // the service is closed: its message shows instead of the chat
    CMainFrameHost* main = MakeMain();
    main->ShowWindow(true, true);
    COldWnd* wnd = Open(main);
    for (int i = 0; i < 3; ++i) d.Click(wnd, L"feed_add_image");
    ASSERT_EQ(wnd->pictures().size(), 2u);
    std::vector<win32::FileDialogRequest> asked = win32::ScriptedFileDialogRequests();
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[0].title, L"请选择一个文件");
    ASSERT_EQ(asked[0].filters.size(), 1u);
    EXPECT_EQ(asked[0].filters[0], std::make_pair(std::wstring(L"Png文件"), std::wstring(L"*.png")));
    Tick(wnd, L"lost", true);
    Tick(wnd, L"ping", true);  // two ticked: only the first in order is sent
    Tick(wnd, L"yidong", true);
    SetText(wnd, L"advicetext", L"游戏里经常卡顿，延迟很高，请帮忙看看");
    SetText(wnd, L"qqname", L"12345678901");
    EXPECT_TRUE(d.Snapshot(wnd, ShotPath("feedback_filled")));
    wnd->OnSubmit();
    EXPECT_EQ(LastToast(), L"客服已下班");
    // The submit button waits for the report; a second submit meanwhile sends nothing.
    EXPECT_FALSE(wnd->FindControl(L"submitanddownload")->IsEnabled());
    wnd->OnSubmit();
    ASSERT_TRUE(WaitFor([&] { return LastToast() == L"    反馈成功     "; }));
    EXPECT_TRUE(wnd->FindControl(L"submitanddownload")->IsEnabled());
    // The pictures went first, then the report with their addresses.
    std::vector<std::string> order;
    for (const auto& r : sim_->Requests())
      if (r.path == "//tools/upload" || r.path == "/tools/user/error_report") order.push_back(r.path);
    EXPECT_EQ(order, (std::vector<std::string>{"//tools/upload", "//tools/upload", "/tools/user/error_report"}));
    auto requests = sim_->Requests("/tools/user/error_report");
    ASSERT_EQ(requests.size(), 1u);
    std::map<std::string, std::string> fields;
    for (const auto& p : requests[0].form) fields[p.name] = p.content;
    EXPECT_EQ(fields["game_id"], "0");
    EXPECT_EQ(fields["line_ip"], "127.0.0.1");
    EXPECT_EQ(fields["net_type"], "1");
    EXPECT_EQ(fields["problem"], "丢包;");
    EXPECT_EQ(fields["content"], "游戏里经常卡顿，延迟很高，请帮忙看看");
    EXPECT_EQ(fields["user_qq"], "12345678901");
    EXPECT_EQ(fields["img_url"], "Error_Image/1.png,Error_Image/2.png");
    EXPECT_EQ(fields["client_version"], "2.0.3.15");
    EXPECT_EQ(fields["system_version"], "Windows 10 x64");
    EXPECT_FALSE(fields["file"].empty());
    // The window closes 1600 ms after the success and gives the main window back.
    Advance(1590);
    EXPECT_NE(ui::test::Driver::FindWindow(L"old version window"), nullptr);
    Advance(20);
    EXPECT_EQ(ui::test::Driver::FindWindow(L"old version window"), nullptr);
    EXPECT_TRUE(main->IsWindowEnabled());
  });
}

// Out of the customer-service hours with no message from the service for them, a valid report
// opened from the navigation bar shows no toast until the service took it, then "反馈成功"; the
// report carries the machine's Windows text with its release.
TEST_F(FeedbackTest, OutOfHoursWithoutAServiceMessageShowsOnlyTheSuccess) {
  dc_->m_userSession.m_systemVersion.clear();  // read from the machine by the report
  dc_->m_customerSetting = CustomerSetting();
  OnUi([&](ui::test::Driver& d) {
    SetLocalTime(22, 0);  // the stand-in's hours are 09:00-21:00
    CMainFrameHost* main = MakeMain();
    main->ShowWindow(true, true);
    SetLoggedIn("13800000000", 100, "2026-12-15");
    Panes(main).m_pLeftNavPane->SetLoginState(true);
    ASSERT_TRUE(d.Click(main, L"useold"));
    ASSERT_TRUE(WaitFor([] { return ui::test::Driver::FindWindow(L"old version window") != nullptr; }));
    ASSERT_EQ(dc_->m_customerSetting.customer_link_time_range, "09:00-21:00");
    ASSERT_TRUE(dc_->m_customerSetting.customer_toast_message.empty());
    auto* wnd = dynamic_cast<COldWnd*>(ui::test::Driver::FindWindow(L"old version window"));
    ASSERT_NE(wnd, nullptr);
    Tick(wnd, L"accbad", true);
    SetText(wnd, L"advicetext", L"一二三四五六七八九十一二三四五六");
    SetText(wnd, L"qqname", L"123456");
    const size_t before = win32::ShellExecuteRecords().size();
    ASSERT_TRUE(d.Click(wnd, L"submitanddownload"));
    EXPECT_EQ(ui::test::Driver::FindWindow(L"Toast"), nullptr) << "a toast before the answer";
    EXPECT_EQ(win32::ShellExecuteRecords().size(), before);  // no chat page out of hours
    ASSERT_TRUE(WaitFor([&] { return ui::test::Driver::FindWindow(L"Toast") != nullptr; }));
    int toasts = 0;
    for (ui::Window* w : ui::Window::AllWindows()) toasts += w->GetWindowClassName() == L"Toast";
    EXPECT_EQ(toasts, 1);
    EXPECT_EQ(LastToast(), L"    反馈成功     ");
    EXPECT_TRUE(d.Snapshot(ui::test::Driver::FindWindow(L"Toast"), ShotPath("feedback_out_of_hours_success")));
    auto requests = sim_->Requests("/tools/user/error_report");
    ASSERT_EQ(requests.size(), 1u);
    std::map<std::string, std::string> fields;
    for (const auto& p : requests[0].form) fields[p.name] = p.content;
    EXPECT_EQ(fields["problem"], "加速效果差;");
    EXPECT_EQ(fields["system_version"], "Microsoft Windows 10 : Bit64 21H2");
  });
}

TEST_F(FeedbackTest, AFailedReportSaysSoAndKeepsTheWindow) {
  sim_->Script("POST", "/tools/user/error_report", simsvc::Answer::Status(500, "down"));
  OnUi([&](ui::test::Driver& d) {
    SetLocalTime(10, 0);
    dc_->m_customerSetting.customer_link_time_range = "09:00-18:00";
    CMainFrameHost* main = MakeMain();
    main->ShowWindow(true, true);
    COldWnd* wnd = Open(main);
    Tick(wnd, L"other", true);
    SetText(wnd, L"advicetext", L"一二三四五六七八九十一二三四五");
    SetText(wnd, L"qqname", L"1234");
    const size_t before = win32::ShellExecuteRecords().size();
    wnd->OnSubmit();
    // The service is open now: the chat page opened at once.
    auto records = win32::ShellExecuteRecords();
    ASSERT_EQ(records.size(), before + 1);
    EXPECT_EQ(records.back().file,
              L"https://www.kestrun.com/chat/pc/v2/index.html?sysnum=c07f3a92e1d64b85a9f20e7c13b8d46f&channelid=1");
    ASSERT_TRUE(WaitFor([&] { return LastToast() == L"反馈提交失败，请稍后重试"; }));
    Advance(3000);
    EXPECT_NE(ui::test::Driver::FindWindow(L"old version window"), nullptr);
    EXPECT_EQ(dynamic_cast<ui::RichEdit*>(wnd->FindControl(L"qqname"))->GetText(), L"1234");
  });
}

TEST_F(FeedbackTest, NavigationBarOpensItOnlyWhenLoggedIn) {
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = MakeMain();
    ASSERT_NE(Panes(main).m_pLeftNavPane->root(), nullptr);  // the bar the main window built
    main->ShowWindow(true, true);
    d.Click(main, L"useold");
    EXPECT_EQ(ui::test::Driver::FindWindow(L"old version window"), nullptr);
    EXPECT_EQ(Count(Log(), "CMainFrameHost::ShowLoginWnd 1"), 1u);
    SetLoggedIn("13800000000", 100, "2026-12-15");
    Panes(main).m_pLeftNavPane->SetLoginState(true);
    d.Click(main, L"useold");
    // The settings come first (on the Proto thread), then the window.
    ASSERT_TRUE(WaitFor([] { return ui::test::Driver::FindWindow(L"old version window") != nullptr; }));
    int settings = 0;  // the customer-service settings were refreshed
    for (const auto& r : sim_->Requests())
      if (r.path.size() >= 14 && r.path.compare(r.path.size() - 14, 14, "client/setting") == 0) ++settings;
    EXPECT_EQ(settings, 1);
  });
}

// A chosen screenshot shows in its 60 x 60 thumbnail as a person sees it: whole, its proportions
// kept, centred; a wide one is a band across the middle, a tall one a column down the middle.
TEST_F(FeedbackTest, ThumbnailsKeepThePicturesProportions) {
  struct Row {
    const char* name;
    int width, height;  // the picture's pixels
    int band_w, band_h; // what it covers of the 60 x 60 box
  } rows[] = {{"wide", 120, 40, 60, 20}, {"tall", 30, 90, 20, 60}, {"square", 7, 7, 60, 60}};
  const uint32_t kRed = 0xE03020;
  std::vector<std::optional<std::string>> chosen;
  for (const Row& r : rows) {
    const std::string path = app_ + "/shot-" + r.name + ".png";
    ASSERT_TRUE(picprobe::WriteSolidPng(path, r.width, r.height, kRed));
    chosen.push_back(path);
  }
  win32::ScriptFileDialogsForTest(chosen);
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = MakeMain();
    main->ShowWindow(true, true);
    COldWnd* wnd = Open(main);
    for (size_t i = 0; i < std::size(rows); ++i) d.Click(wnd, L"feed_add_image");
    ASSERT_EQ(wnd->pictures().size(), std::size(rows));
    d.Idle();
    EXPECT_TRUE(d.Snapshot(wnd, ShotPath("feedback_thumbnails")));
    auto* list = dynamic_cast<ui::Box*>(wnd->FindControl(L"png_list"));
    ASSERT_NE(list, nullptr);
    for (size_t i = 0; i < std::size(rows); ++i) {
      const Row& r = rows[i];
      SCOPED_TRACE(r.name);
      auto* item = dynamic_cast<ui::Box*>(list->GetItemAt(static_cast<int>(i)));
      ASSERT_NE(item, nullptr);
      ui::Control* thumb = item->FindSubControl(L"add_image");
      ASSERT_NE(thumb, nullptr);
      const ui::UiRect box = thumb->GetPos();
      ASSERT_EQ(box.GetWidth(), 60);
      ASSERT_EQ(box.GetHeight(), 60);
      const ui::UiRect seen = picprobe::ColourBounds(wnd, box, kRed);
      // The thumbnail's 1-pixel border and round corners lie over the picture's edge.
      EXPECT_NEAR(seen.GetWidth(), r.band_w, 2) << seen.left << "," << seen.top << " " << seen.GetWidth() << "x" << seen.GetHeight();
      EXPECT_NEAR(seen.GetHeight(), r.band_h, 2) << seen.left << "," << seen.top << " " << seen.GetWidth() << "x" << seen.GetHeight();
      EXPECT_NEAR(seen.left - box.left, (60 - r.band_w) / 2, 2);
      EXPECT_NEAR(seen.top - box.top, (60 - r.band_h) / 2, 2);
    }
  });
}

}  // namespace
