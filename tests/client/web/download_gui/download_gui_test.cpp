// The download page in GTK windows on an X display: the folder prompt answered, a real download
// over loopback HTTPS paused by its entry's pause button and resumed by its start button, the
// finished file checked against the served SHA-256; the page's pictures saved as
// build/screenshots/download-list.png, download-games.png, download-prompt.png and
// download-paused.png, at the window's size and not blank.
#include <cairo.h>

#include <set>

#include "browser/cef_control.h"
#include "connect_proxy.h"
#include "download_page_fixture.h"
#include "ui/rich_edit.h"

namespace acctest {
namespace {

class DownloadGuiTest : public DownloadPageTest {
 protected:
  void SetUp() override {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/test runs it under Xvfb)";
    DownloadPageTest::SetUp();
    if (HasFatalFailure() || !ready_) return;
    // The home page's web view reaches the stand-in's web host through the loopback proxy only.
    ASSERT_TRUE(proxy_.Start(simsvc::ConnectProxy::RoutesOf(sim_.ConnectTo())));
    nim_comp::CefNetworkSettings net = nim_comp::CefManager::GetNetworkSettings();
    net.web_proxy = proxy_.Url();
    nim_comp::CefManager::SetNetworkSettings(net);
    shots_ = fs::path(KESTRUN_TEST_BIN_DIR).parent_path() / "screenshots";
    fs::create_directories(shots_);
  }
  void TearDown() override {
    DownloadPageTest::TearDown();
    proxy_.Stop();
  }

  // Saves the window as <build>/screenshots/<name>.png and checks the picture: the window's
  // size, and many colours (background, pictures and text; a blank or flat one has few).
  void Shot(ui::Window* w, const std::string& name) {
    SCOPED_TRACE(name);
    ASSERT_NE(w, nullptr);
    w->EnsureLayout();
    const std::string path = (shots_ / (name + ".png")).string();
    ASSERT_TRUE(w->Snapshot(path));
    cairo_surface_t* png = cairo_image_surface_create_from_png(path.c_str());
    ASSERT_EQ(cairo_surface_status(png), CAIRO_STATUS_SUCCESS);
    const int width = cairo_image_surface_get_width(png), height = cairo_image_surface_get_height(png);
    EXPECT_EQ(width, w->GetWindowRect().GetWidth());
    EXPECT_EQ(height, w->GetWindowRect().GetHeight());
    std::set<uint32_t> colours;
    cairo_surface_flush(png);
    const unsigned char* data = cairo_image_surface_get_data(png);
    const int stride = cairo_image_surface_get_stride(png);
    for (int y = 0; y < height && colours.size() < 64; y += 2)
      for (int x = 0; x < width && colours.size() < 64; x += 2)
        colours.insert(*reinterpret_cast<const uint32_t*>(data + y * stride + x * 4));
    EXPECT_GE(colours.size(), 8u) << "a blank or flat picture";
    cairo_surface_destroy(png);
  }

  uint64_t Downloaded(int gameId) {
    uint64_t total = 0, down = 0;
    if (auto task = dc_->m_downTaskMgr.FindTask(gameId)) task->GetProgress(total, down);
    return down;
  }

  simsvc::ConnectProxy proxy_;
  fs::path shots_;
};

TEST_F(DownloadGuiTest, PauseAndStartButtonsOverARealDownload) {
  Library({Game(7, L"Steam"), Game(8, L"腾讯平台"), Game(9, L"Origin")});
  const std::string bytes = dltest::RandomBytes(4 << 20, 17);
  files_->SetFile("/files/game_7.zip", bytes);
  files_->SetFaults({.bytesPerSecond = 1 << 20});
  OnUi([&](ui::test::Driver& d) {
    LogIn();  // after the main window's creation, which starts logged out
    OpenPage(d);
    EXPECT_TRUE(Visible(L"download_none"));
    Shot(main_, "download-list");
    d.Click(main_, L"all");
    EXPECT_EQ(ListedGames(), (std::vector<int>{7, 8, 9}));
    Shot(main_, "download-games");

    // The game's tile: the folder prompt over the disabled main window.
    auto* list = dynamic_cast<ui::ListBox*>(main_->FindControl(L"download_game_list"));
    ASSERT_NE(list, nullptr);
    ui::Control* tile = list->GetItemAt(0)->FindSubControl(L"gameitem");
    ASSERT_NE(tile, nullptr);
    main_->EnsureLayout();
    ui::UiRect r = tile->GetPos();
    ASSERT_TRUE(d.ClickAt(main_, (r.left + r.right) / 2, (r.top + r.bottom) / 2));
    CDPromptWnd* p = Prompt();
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(main_->IsWindowEnabled());
    auto* edit = dynamic_cast<ui::RichEdit*>(p->FindControl(L"downloadpath"));
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(edit->GetText(), L"D:\\Games");
    Shot(p, "download-prompt");
    edit->SetText(L"E:\\Down");
    d.Click(p, L"downloadbtn");
    EXPECT_EQ(Prompt(), nullptr);
    EXPECT_TRUE(main_->IsWindowEnabled());

    ASSERT_TRUE(WaitFor(d, [&] { return Item(7).has_value(); }));
    d.Click(main_, L"downloadcontent");
    ASSERT_NE(Entry(7), nullptr);
    ASSERT_TRUE(WaitFor(d, [&] { return Downloaded(7) > 0; }));
    // The entry's figures once the list has sampled the running task (a second after listing).
    ASSERT_TRUE(WaitFor(d, [&] {
      d.Advance(500);
      return Item(7)->sizeText != L"-/-";
    }));
    EXPECT_EQ(dynamic_cast<ui::Label*>(Entry(7)->FindSubControl(L"filesize"))->GetText(), Item(7)->sizeText);
    // Pause by the entry's button: the transfer stops, "start" shows in its place.
    ASSERT_TRUE(ClickIn(d, 7, L"pause"));
    EXPECT_EQ(Item(7)->state, 3);
    EXPECT_TRUE(Entry(7)->FindSubControl(L"start")->IsVisible());
    EXPECT_FALSE(Entry(7)->FindSubControl(L"pause")->IsVisible());
    Shot(main_, "download-paused");
    ASSERT_TRUE(WaitFor(d, [&] {
      const uint64_t before = Downloaded(7);
      usleep(300000);
      return Downloaded(7) == before;
    }));
    const uint64_t paused_at = Downloaded(7);
    EXPECT_LT(paused_at, bytes.size());
    files_->SetFaults({});
    // Resume by its start button: the download ends in the "downloaded" group.
    ASSERT_TRUE(ClickIn(d, 7, L"start"));
    EXPECT_EQ(Item(7)->state, 2);
    EXPECT_TRUE(Entry(7)->FindSubControl(L"pause")->IsVisible());
    ASSERT_TRUE(WaitFor(d, [&] { return Detail()->DownloadedCount() == 1; }));
    EXPECT_EQ(Item(7)->state, 4);
    EXPECT_EQ(Text(L"downloaded"), L"已下载(1)");
    EXPECT_EQ(dltest::Sha256(ReadFile(DataFile(7, L"E:\\Down"))), dltest::Sha256(bytes));
    // The resume asked only for what was missing.
    int64_t served = 0;
    for (const auto& g : files_->Gets()) served += g.sent;
    EXPECT_LE(served, static_cast<int64_t>(bytes.size()) + (256 << 10));
  });
}

}  // namespace
}  // namespace acctest
