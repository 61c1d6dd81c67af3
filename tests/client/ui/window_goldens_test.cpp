// Golden pictures of windows as the product opens them, on the built skins: the repair tool
// (its fourth row clear of the bottom edge, the DNS choice shown), the download folder prompt
// ("浏览" beside its edit box, in the style of the other "浏览"), the test tips (the title bar and
// close button of the other dialogs), the user menu (the dark card without empty space) and the
// success toast (its text centred with its icon). KESTRUN_UPDATE_GOLDEN=1 rewrites them
// (tests/client/ui/golden/).
#include <cairo.h>

#include "acc/ctoolwnds.h"
#include "base/uifonthelper.h"
#include "frame_fixture.h"
#include "ui/cnoticewnd.h"
#include "ui/ctesttipswnd.h"
#include "ui/cuserinfomenu.h"
#include "ui/controls.h"
#include "web/download_prompt.h"
#include "../../support/golden.h"
#include "mainframe_access.h"

namespace {

using frametest::FrameTest;

// The pictures' text in the project's fonts.
const bool kFontsConfSet = (setenv("FONTCONFIG_FILE", KESTRUN_FONTS_CONF, 1), true);

class WindowGoldensTest : public FrameTest {
 protected:
  // The figures' private face, as the entry function loads it from "font\" beside the program.
  void SetUp() override {
    FrameTest::SetUp();
    if (HasFatalFailure()) return;
    std::filesystem::create_directories(app_ + "/font");
    std::filesystem::copy_file(KESTRUN_PRIVATE_FONT, app_ + "/font/DOZUDOR-Regular.ttf",
                               std::filesystem::copy_options::overwrite_existing);
    fonts_.LoadFonts();
    ui::GlobalManager::LoadGlobalResource();  // the skin fonts again, the private face's with it
  }

  // The window as it is shown (after its first paint), against its golden picture; the picture
  // is also left in build/screenshots for people to look at.
  void ExpectGolden(ui::test::Driver& d, ui::Window* w, const std::string& name) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(kFontsConfSet);
    ASSERT_NE(w, nullptr);
    d.Idle();
    EXPECT_TRUE(d.Snapshot(w, ShotPath("golden_" + name)));
    cairo_surface_t* s = w->RenderToSurface();
    kestest::ExpectLikeGolden(s, std::string(KESTRUN_SOURCE_DIR) + "/tests/client/ui/golden/" + name + ".png");
    cairo_surface_destroy(s);
  }

  UIFontHelper fonts_;
};

TEST_F(WindowGoldensTest, RepairToolPromptTestTipsUserMenuAndToast) {
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = MakeMain();
    main->ShowWindow(true, true);

    auto* repair = new CRepairToolWnd(main->GetHWND());
    repair->InitDnsChoices();
    EXPECT_EQ(dynamic_cast<ui::Combo*>(repair->FindControl(L"dns_combo"))->GetText(), L"DNS(电信)");
    ui::Control* last = repair->FindControl(L"net_dev");
    EXPECT_GE(repair->GetWindowRect().GetHeight() - last->GetPos().bottom, 24) << "the fourth row's margin below";
    ExpectGolden(d, repair, "repair_tool");
    repair->Close();
    d.Idle();

    SettingInfo settings;
    dc_->m_clientConfig.GetSettingInfo(settings);
    settings.downloadpath = L"D:\\Games";
    dc_->m_clientConfig.SetSettingInfo(settings);
    CDPromptWnd* prompt = CDPromptWnd::Open(main, [](const std::wstring&) {});
    ui::UiRect edit = prompt->FindControl(L"downloadpath")->GetPos();
    ui::UiRect browse = prompt->FindControl(L"browsefolderdownload")->GetPos();
    EXPECT_EQ(browse.top, edit.top);
    EXPECT_EQ(browse.bottom, edit.bottom);
    ExpectGolden(d, prompt, "download_prompt");
    prompt->Finish(L"");
    d.Idle();

    {
      CTestTipsWnd tips(main->GetHWND());
      tips.Create(main->GetHWND(), L"uiTestTips", 0x00CE0000, 0);
      tips.CenterWindow();
      tips.ShowWindow(true, true);
      ExpectGolden(d, &tips, "test_tips");
    }
    d.Idle();

    SetLoggedIn("13800000000", 30 * 86400, "2027-01-15", win32::Now() + 30 * 86400);
    main->ShowUserInfoMenu();
    ExpectGolden(d, Panes(main).m_pUserInfoMenu, "user_menu");
    d.Deactivate();

    auto* toast = new CSuccessToastWnd(main->GetHWND());
    toast->ShowToast(L"", L"下载路径不能为空");
    toast->EnsureLayout();
    ui::UiRect icon = toast->FindControl(L"success_icon")->GetPos();
    ui::UiRect text = toast->FindControl(L"content")->GetPos();
    EXPECT_LE(std::abs((icon.top + icon.bottom) - (text.top + text.bottom)), 2) << "text centred with the icon";
    ExpectGolden(d, toast, "success_toast");
    toast->Close();
    d.Idle();
  });
}

}  // namespace
