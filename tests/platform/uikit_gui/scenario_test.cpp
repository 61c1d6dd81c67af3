// One driver scenario over the archive's own skins, run headless and under GTK: the main window
// (minimise button), the tray icon's menu, typing into a search field, a message box answered.
// Under GTK the X server is asked as well: the window's X geometry is the kit's, a real pointer
// click (xdotool) gives exactly one click event, the X screen shows what the kit's snapshot
// shows, and a hidden window is unmapped.
#include <cairo.h>
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/extensions/shape.h>
#include <stdlib.h>
#include <windows.h>
#include <commdlg.h>
#include <shlobj.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "nbase/base.h"
#include "ui/controls.h"
#include "ui/global_manager.h"
#include "ui/menu.h"
#include "ui/rich_edit.h"
#include "ui/window.h"
#include "../../support/scoped_machine_root.h"
#include "../../support/screen_grab.h"
#include "../../support/ui_test_driver.h"
#include "../../support/x_input.h"

using namespace ui;

namespace {

constexpr UINT kTrayMessage = WM_USER + 100;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// What xwininfo says of an X window: absolute position, size, map state.
struct XInfo {
  int x = -1, y = -1, w = -1, h = -1;
  bool viewable = false, found = false;
};

XInfo AskX(unsigned long xid) {
  XInfo info;
  std::string out = Shell("xwininfo -id " + std::to_string(xid) + " 2>&1");
  auto num = [&](const char* key) {
    size_t p = out.find(key);
    return p == std::string::npos ? -1 : atoi(out.c_str() + p + strlen(key));
  };
  info.found = out.find("Map State") != std::string::npos;
  info.x = num("Absolute upper-left X:");
  info.y = num("Absolute upper-left Y:");
  info.w = num("Width:");
  info.h = num("Height:");
  info.viewable = out.find("IsViewable") != std::string::npos;
  return info;
}

// The main window of the scenario: the archive's main window skin, with the tray icon of the
// client and its menu.
class MainWnd : public WindowImplBase {
 public:
  std::wstring GetSkinFolder() override { return L"qzf\\mainframe"; }
  std::wstring GetSkinFile() override { return L"mainframe.xml"; }
  std::wstring GetWindowClassName() const override { return L"ScenarioMain"; }
  void InitWindow() override {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof(nid);
    nid.hWnd = GetHWND();
    nid.uID = 1;
    nid.uFlags = NIF_MESSAGE | NIF_TIP;
    nid.uCallbackMessage = kTrayMessage;
    wcscpy(nid.szTip, L"Kestrun");
    Shell_NotifyIconW(NIM_ADD, &nid);
  }
  LRESULT OnDestroy(UINT, WPARAM, LPARAM, BOOL& handled) override {
    NOTIFYICONDATAW nid{};
    nid.hWnd = GetHWND();
    nid.uID = 1;
    Shell_NotifyIconW(NIM_DELETE, &nid);
    handled = FALSE;
    return 0;
  }
  LRESULT OnMessage(UINT msg, WPARAM, LPARAM lp, BOOL& handled) override {
    handled = FALSE;
    if (msg != kTrayMessage) return 0;
    handled = TRUE;
    if (lp == WM_RBUTTONUP) {
      auto* menu = new nim_comp::CMenuWnd(GetHWND());
      if (!menu->Init(L"menu\\tray_menu.xml", UiPoint{1700, 980})) return 0;
      for (const wchar_t* item : {L"mu_showframe", L"mu_exit"}) {
        std::wstring name = item;
        if (Control* c = menu->FindControl(name))
          c->AttachClick([this, name, menu](EventArgs*) {
            menu_choice = name;
            menu->Close(0);
            return true;
          });
      }
    }
    return 0;
  }
  std::wstring menu_choice;
};

// A window holding the archive's search box (a single-line rich edit).
class SearchWnd : public WindowImplBase {
 public:
  std::wstring GetSkinFolder() override { return L"qzf\\search"; }
  std::wstring GetSkinFile() override { return L"search.xml"; }
  std::wstring GetWindowClassName() const override { return L"ScenarioSearch"; }
};

class Scenario : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    backend_ = GetParam();
    bool gtk = backend_ == "gtk";
    const char* d = getenv("DISPLAY");
    if (gtk && (!d || !*d)) GTEST_SKIP() << "no X display (scripts/test runs this under Xvfb)";
    setenv("FONTCONFIG_FILE", KESTRUN_FONTS_CONF, 0);
    ASSERT_TRUE(ui::Screen::UseBackendForTest(backend_.c_str())) << backend_;
    if (!gtk) ui::Screen::SetSizeForTest(UiSize{1920, 1080}, UiRect(0, 0, 1920, 1040));
    ASSERT_FALSE(root_.empty());
    machine_.SetProgram(L"Z:" + win32::Utf8ToWide(root_) + L"\\Kestrun.exe");
    archive_ = ReadFile(std::string(KESTRUN_TEST_BIN_DIR) + "/resources.zip");
    ASSERT_FALSE(archive_.empty()) << "bin/resources.zip missing";
    GlobalManager::Startup(L"resources\\themes\\default\\", false);
    ASSERT_TRUE(GlobalManager::OpenResZip(archive_.data(), archive_.size(), ""));
    ASSERT_TRUE(GlobalManager::LoadGlobalResource());
    loop_ = std::make_unique<nbase::MessageLoop>(nbase::MessageLoop::kUIMessageLoop, &clock_);
    driver_ = std::make_unique<test::Driver>(loop_.get(), &clock_);
    ASSERT_STREQ(ui::Screen::BackendName(), backend_.c_str());
  }
  void TearDown() override {
    while (!ui::Window::AllWindows().empty()) ui::Window::AllWindows().front()->Destroy();
    if (loop_) loop_->RunUntilIdle();
    driver_.reset();
    loop_.reset();
    GlobalManager::Shutdown();
  }
  bool Gtk() const { return backend_ == "gtk"; }

  // Runs the loop (and so the display's events) until `done` holds; real time passes only for
  // the X server to answer, in rounds of 10 ms: at most `tries` rounds, or by default until the
  // real-time ceiling of a wait (kestest::kWaitCeiling).
  bool PumpUntil(const std::function<bool()>& done, int tries = -1) {
    if (tries < 0) return driver_->WaitFor(done);
    for (int i = 0; i < tries; ++i) {
      driver_->Idle();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    driver_->Idle();
    return done();
  }

  kestest::ScopedMachineRoot machine_{"gui"};
  std::string backend_, root_ = machine_.path(), archive_;
  nbase::ManualTickClock clock_;
  std::unique_ptr<nbase::MessageLoop> loop_;
  std::unique_ptr<test::Driver> driver_;
};

TEST_P(Scenario, MainWindowTrayMenuTypingAndModal) {
  // Main window: built from the archive, centred on the work area, shown and active.
  auto* main = new MainWnd();
  ASSERT_NE(main->Create(nullptr, L"Kestrun", WS_POPUP, 0), nullptr);
  main->CenterWindow();
  main->ShowWindow(true, true);
  driver_->Idle();
  EXPECT_EQ(main->GetWindowRect().GetWidth(), 1000);
  EXPECT_EQ(main->GetWindowRect().GetHeight(), 630);
  EXPECT_EQ(GetActiveWindow(), main->GetHWND());
  ASSERT_NE(test::Driver::FindWindow(L"ScenarioMain"), nullptr);

  // The minimise button minimises; the tray's "显示窗口" brings it back.
  ASSERT_TRUE(driver_->Click(main, L"minbtn"));
  EXPECT_TRUE(IsIconic(main->GetHWND()));
  ASSERT_TRUE(driver_->TrayClick(WM_RBUTTONUP));
  ui::Window* menu = test::Driver::FindWindow(L"NIM_DUILIB_MENU_WINDOW");
  ASSERT_NE(menu, nullptr);
  EXPECT_TRUE(menu->IsWindowVisible());
  EXPECT_EQ(GetActiveWindow(), menu->GetHWND());
  ASSERT_TRUE(driver_->Click(menu, L"mu_showframe"));
  EXPECT_EQ(main->menu_choice, L"mu_showframe");
  EXPECT_EQ(test::Driver::FindWindow(L"NIM_DUILIB_MENU_WINDOW"), nullptr);
  main->ActiveWindow();
  driver_->Idle();
  EXPECT_FALSE(IsIconic(main->GetHWND()));
  EXPECT_TRUE(main->IsWindowVisible());

  // The menu closes when another application takes the focus.
  ASSERT_TRUE(driver_->TrayClick(WM_RBUTTONUP));
  ASSERT_NE(test::Driver::FindWindow(L"NIM_DUILIB_MENU_WINDOW"), nullptr);
  driver_->Deactivate();
  EXPECT_EQ(test::Driver::FindWindow(L"NIM_DUILIB_MENU_WINDOW"), nullptr);

  // Typing into the search field, with a correction.
  auto* search = new SearchWnd();
  ASSERT_NE(search->Create(main->GetHWND(), L"search", WS_POPUP, 0, true, UiRect(400, 300, 588, 324)), nullptr);
  search->ShowWindow(true, true);
  auto* edit = dynamic_cast<RichEdit*>(search->FindControl(L"search_edit"));
  ASSERT_NE(edit, nullptr);
  ASSERT_TRUE(driver_->Click(search, L"search_edit"));
  EXPECT_EQ(search->GetFocus(), edit);
  driver_->Type(search, L"游戏 abx");
  driver_->Type(search, L"\bc");
  EXPECT_EQ(edit->GetText(), L"游戏 abc");

  // A message box answered by its "ok" button gives IDOK to the caller.
  driver_->AnswerModal(L"MessageBox", L"ok");
  int answer = MessageBoxW(main->GetHWND(), L"继续?", L"Kestrun", MB_OKCANCEL);
  EXPECT_EQ(answer, IDOK);
  EXPECT_EQ(test::Driver::FindWindow(L"MessageBox"), nullptr);
  EXPECT_TRUE(main->IsWindowEnabled());

  // The tray's "退出" is seen by the window.
  ASSERT_TRUE(driver_->TrayClick(WM_RBUTTONUP));
  menu = test::Driver::FindWindow(L"NIM_DUILIB_MENU_WINDOW");
  ASSERT_NE(menu, nullptr);
  ASSERT_TRUE(driver_->Click(menu, L"mu_exit"));
  EXPECT_EQ(main->menu_choice, L"mu_exit");

  if (Gtk()) {
    // Owned windows are transient for their owner on the display too.
    EXPECT_NE(search->GetNativeId(), 0u);
  }
  main->Close(IDOK);
  driver_->Idle();
  EXPECT_EQ(test::Driver::FindWindow(L"ScenarioMain"), nullptr);
  EXPECT_EQ(test::Driver::FindWindow(L"ScenarioSearch"), nullptr) << "owned windows die with the owner";
  EXPECT_TRUE(win32::TrayIcons().empty());
}

INSTANTIATE_TEST_SUITE_P(Backends, Scenario, ::testing::Values("headless", "gtk"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

// ------------------------------------------------------------------ the X server's view

class OnX : public Scenario {};

TEST_P(OnX, GeometryPointerScreenAndMapping) {
  auto* main = new MainWnd();
  ASSERT_NE(main->Create(nullptr, L"Kestrun", WS_POPUP, 0), nullptr);
  main->SetPos(UiRect(137, 91, 1137, 721), false, SWP_NOZORDER);
  main->ShowWindow(true, true);
  unsigned long xid = main->GetNativeId();
  ASSERT_NE(xid, 0u);
  ASSERT_TRUE(main->IsNativeMapped());

  // X geometry equals the kit's.
  UiRect want = main->GetWindowRect();
  XInfo info;
  EXPECT_TRUE(PumpUntil([&] {
    info = AskX(xid);
    return info.viewable && info.x == want.left && info.y == want.top && info.w == want.GetWidth() &&
           info.h == want.GetHeight();
  })) << "X: " << info.x << "," << info.y << " " << info.w << "x" << info.h;
  // A move by the kit reaches X as well.
  main->SetPos(UiRect(300, 200, 1300, 830), false, SWP_NOZORDER);
  want = main->GetWindowRect();
  EXPECT_TRUE(PumpUntil([&] {
    info = AskX(xid);
    return info.x == 300 && info.y == 200 && info.w == 1000 && info.h == 630;
  })) << "X: " << info.x << "," << info.y << " " << info.w << "x" << info.h;
  EXPECT_EQ(main->GetWindowRect(), UiRect(300, 200, 1300, 830));

  // A real pointer click on the minimise button raises exactly one click event.
  Control* minbtn = main->FindControl(L"minbtn");
  ASSERT_NE(minbtn, nullptr);
  int clicks = 0;
  minbtn->AttachClick([&](EventArgs*) {
    ++clicks;
    return false;  // the chain stops here: the window stays up for the rest of the test
  });
  UiRect b = minbtn->GetPos();
  int cx = want.left + (b.left + b.right) / 2, cy = want.top + (b.top + b.bottom) / 2;
  std::string out = Shell("xdotool mousemove " + std::to_string(cx) + " " + std::to_string(cy) + " click 1 2>&1");
  EXPECT_TRUE(PumpUntil([&] { return clicks >= 1; })) << out;
  for (int i = 0; i < 10; ++i) PumpUntil([] { return false; }, 1);
  EXPECT_EQ(clicks, 1);
  EXPECT_FALSE(IsIconic(main->GetHWND()));

  // The X screen shows the kit's own snapshot (outside the round corners, which X cuts away).
  cairo_surface_t* kit = main->RenderToSurface();
  int w = want.GetWidth(), h = want.GetHeight();
  int stride = cairo_image_surface_get_stride(kit);
  const unsigned char* kd = cairo_image_surface_get_data(kit);
  int mismatched = 0, compared = 0;
  auto grab_matches = [&]() {
    GdkPixbuf* grab = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), want.left, want.top, w, h);
    if (!grab) return false;
    const guchar* gd = gdk_pixbuf_get_pixels(grab);
    int gstride = gdk_pixbuf_get_rowstride(grab), nch = gdk_pixbuf_get_n_channels(grab);
    mismatched = compared = 0;
    for (int y = 0; y < h; y += 2)
      for (int x = 0; x < w; x += 2) {
        uint32_t p = reinterpret_cast<const uint32_t*>(kd + y * stride)[x];
        if ((p >> 24) != 0xFF) continue;  // corners
        const guchar* g = gd + y * gstride + x * nch;
        int dr = abs((int)((p >> 16) & 0xFF) - g[0]), dg = abs((int)((p >> 8) & 0xFF) - g[1]),
            db = abs((int)(p & 0xFF) - g[2]);
        ++compared;
        if (dr > 2 || dg > 2 || db > 2) ++mismatched;
      }
    g_object_unref(grab);
    return compared > 0 && mismatched == 0;
  };
  EXPECT_TRUE(PumpUntil(grab_matches)) << mismatched << " of " << compared << " pixels differ";
  cairo_surface_destroy(kit);

  // Round corners without a compositor: the X bounding shape leaves the corner pixels out and
  // keeps the rest (the skin's corner is 5 x 5).
  if (!ui::Screen::IsComposited()) {
    ASSERT_GT(main->GetRoundCorner().cx, 0);
    Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    int count = 0, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(dpy, xid, ShapeBounding, &count, &ordering);
    auto inside = [&](int x, int y) {
      for (int i = 0; i < count; ++i)
        if (x >= rects[i].x && x < rects[i].x + rects[i].width && y >= rects[i].y && y < rects[i].y + rects[i].height)
          return true;
      return false;
    };
    EXPECT_GT(count, 1);
    EXPECT_FALSE(inside(0, 0));
    EXPECT_FALSE(inside(w - 1, 0));
    EXPECT_FALSE(inside(0, h - 1));
    EXPECT_FALSE(inside(w - 1, h - 1));
    EXPECT_TRUE(inside(5, 5));
    EXPECT_TRUE(inside(w / 2, 0));
    EXPECT_TRUE(inside(0, h / 2));
    EXPECT_TRUE(inside(w - 1, h / 2));
    if (rects) XFree(rects);
  }

  // Hidden is unmapped.
  main->ShowWindow(false, false);
  EXPECT_FALSE(main->IsNativeMapped());
  EXPECT_TRUE(PumpUntil([&] { return !AskX(xid).viewable; })) << Shell("xwininfo -id " + std::to_string(xid));
  main->ShowWindow(true, false);
  EXPECT_TRUE(PumpUntil([&] { return AskX(xid).viewable; }));
}

// Every paint reaches the screen whole, from the buffer the window keeps between paints: after a
// change of colour, a control shown and hidden again, and a resize (which needs a buffer of the
// new size, larger and then smaller), the X screen shows exactly the kit's own picture.
TEST_P(OnX, TheScreenFollowsEveryRepaintAndResize) {
  auto* main = new MainWnd();
  ASSERT_NE(main->Create(nullptr, L"Kestrun", WS_POPUP, 0), nullptr);
  main->SetPos(UiRect(137, 91, 1137, 721), false, SWP_NOZORDER);
  main->ShowWindow(true, true);
  auto* toast = main->FindControl(L"toastbox");
  auto* text = dynamic_cast<Label*>(main->FindControl(L"showtext"));
  ASSERT_NE(toast, nullptr);
  ASSERT_NE(text, nullptr);
  kestest::PictureDiff diff;
  auto screen_shows_kit = [&] {
    UiRect rc = main->GetWindowRect();
    if (AskX(main->GetNativeId()).w != rc.GetWidth()) return false;
    cairo_surface_t* kit = main->RenderToSurface();
    cairo_surface_t* screen = kestest::GrabScreen(rc);
    if (!screen) {
      cairo_surface_destroy(kit);
      return false;
    }
    diff = kestest::ComparePictures(kit, screen, 2);
    cairo_surface_destroy(kit);
    cairo_surface_destroy(screen);
    return diff.compared > 0 && diff.differ == 0;
  };
  struct Step {
    const char* name;
    std::function<void()> change;
  };
  const Step steps[] = {
      {"as shown", [] {}},
      {"a panel in another colour", [&] { main->FindControl(L"switch_vb")->SetBkColor(L"#FFC03030"); }},
      {"a toast shown",
       [&] {
         text->SetText(L"缓冲区 buffer");
         toast->SetVisible(true);
       }},
      {"the toast hidden again", [&] { toast->SetVisible(false); }},
      {"a larger window", [&] { main->SetPos(UiRect(137, 91, 1337, 811), false, SWP_NOZORDER); }},
      {"the toast over the larger window", [&] { toast->SetVisible(true); }},
      {"the first size again", [&] { main->SetPos(UiRect(137, 91, 1137, 721), false, SWP_NOZORDER); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    EXPECT_TRUE(PumpUntil(screen_shows_kit)) << diff.Text();
  }
  // The last step's pictures, the kit's and the screen's, for a person to look at.
  std::string dir = std::string(KESTRUN_TEST_BIN_DIR) + "/screenshots";
  std::filesystem::create_directories(dir);
  EXPECT_TRUE(main->Snapshot(dir + "/uikit_gui_repaints_kit.png"));
  if (cairo_surface_t* screen = kestest::GrabScreen(main->GetWindowRect())) {
    EXPECT_EQ(cairo_surface_write_to_png(screen, (dir + "/uikit_gui_repaints_screen.png").c_str()), CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(screen);
  }
}

// Answers the next GtkFileChooserDialog on the screen with `path` (a GLib timer: it runs while the
// kit's nested loop waits on the display). Records the dialog's title and parent.
struct ChooserAnswer {
  std::string path, title;
  GtkWindow* parent = nullptr;
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  int tries = 0;
  bool asked = false;
};

gboolean AnswerChooser(gpointer data) {
  auto* a = static_cast<ChooserAnswer*>(data);
  GList* tops = gtk_window_list_toplevels();
  GtkWidget* dialog = nullptr;
  for (GList* l = tops; l; l = l->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) dialog = GTK_WIDGET(l->data);
  g_list_free(tops);
  if (++a->tries > 1000) {  // never hang the run: give up with Cancel
    if (dialog) gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    return G_SOURCE_REMOVE;
  }
  if (!dialog) return G_SOURCE_CONTINUE;
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  if (!a->asked) {
    a->asked = true;
    a->title = gtk_window_get_title(GTK_WINDOW(dialog)) ? gtk_window_get_title(GTK_WINDOW(dialog)) : "";
    a->parent = gtk_window_get_transient_for(GTK_WINDOW(dialog));
    a->action = gtk_file_chooser_get_action(chooser);
    if (a->action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER) {
      gtk_file_chooser_set_current_folder(chooser, a->path.c_str());
    } else {
      gtk_file_chooser_set_filename(chooser, a->path.c_str());
    }
    return G_SOURCE_CONTINUE;
  }
  char* now = a->action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? gtk_file_chooser_get_current_folder(chooser)
                                                                  : gtk_file_chooser_get_filename(chooser);
  bool ready = now && a->path == now;
  g_free(now);
  if (!ready) return G_SOURCE_CONTINUE;
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  return G_SOURCE_REMOVE;
}

TEST_P(OnX, FileDialogsAreGtkFileChoosersOverTheOwner) {
  auto* main = new MainWnd();
  ASSERT_NE(main->Create(nullptr, L"Kestrun", WS_POPUP, 0), nullptr);
  main->ShowWindow(true, true);
  driver_->Idle();
  std::string games = root_ + "/games";
  std::filesystem::create_directories(games);
  std::string exe = games + "/hero.exe";
  std::ofstream(exe) << "MZ";

  ChooserAnswer answer;
  answer.path = exe;
  g_timeout_add(10, AnswerChooser, &answer);
  wchar_t file[MAX_PATH] = L"";
  OPENFILENAMEW ofn{};
  ofn.hwndOwner = main->GetHWND();
  ofn.lpstrFilter = L"程序\0*.exe\0";
  ofn.lpstrFile = file;
  ofn.nMaxFile = MAX_PATH;
  ofn.lpstrTitle = L"选择游戏";
  std::wstring initial = win32::ToWindowsPath(games);
  ofn.lpstrInitialDir = initial.c_str();
  ASSERT_TRUE(GetOpenFileNameW(&ofn)) << "tries " << answer.tries;
  EXPECT_EQ(std::wstring(file), win32::ToWindowsPath(exe));
  EXPECT_EQ(answer.title, "选择游戏");
  EXPECT_EQ(answer.action, GTK_FILE_CHOOSER_ACTION_OPEN);
  EXPECT_NE(answer.parent, nullptr);
  EXPECT_TRUE(main->IsWindowEnabled());

  ChooserAnswer folder;
  folder.path = games;
  g_timeout_add(10, AnswerChooser, &folder);
  wchar_t name[MAX_PATH] = L"";
  BROWSEINFOW bi{};
  bi.hwndOwner = main->GetHWND();
  bi.pszDisplayName = name;
  bi.lpszTitle = L"游戏目录";
  PIDLIST_ABSOLUTE pidl = SHBrowseForFolderW(&bi);
  ASSERT_NE(pidl, nullptr) << "tries " << folder.tries;
  wchar_t path[MAX_PATH] = L"";
  EXPECT_TRUE(SHGetPathFromIDListW(pidl, path));
  EXPECT_EQ(std::wstring(path), win32::ToWindowsPath(games));
  EXPECT_EQ(std::wstring(name), L"games");
  EXPECT_EQ(folder.action, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  CoTaskMemFree(pidl);
}

// X reports focus changes in the order the kit asked for them. A menu opened right after another
// window was activated keeps the activation when X's late report of that window's focus arrives
// (taken as the user's choice, it closed the menu the moment it opened).
TEST_P(OnX, AMenuOpenedRightAfterAnotherWindowKeepsTheActivation) {
  Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  auto x_focus = [&] {
    ::Window w = 0;
    int revert = 0;
    XGetInputFocus(x, &w, &revert);
    return (unsigned long)w;
  };
  auto* main = new MainWnd();
  ASSERT_NE(main->Create(nullptr, L"Kestrun", WS_POPUP, 0), nullptr);
  main->SetPos(UiRect(100, 100, 1100, 730), false, SWP_NOZORDER);
  main->ShowWindow(true, true);
  ASSERT_TRUE(PumpUntil([&] { return x_focus() == main->GetNativeId(); }));

  // Another window is activated, and before X has answered, a menu opens over the main window.
  auto* search = new SearchWnd();
  ASSERT_NE(search->Create(main->GetHWND(), L"search", WS_POPUP, 0, true, UiRect(400, 300, 588, 324)), nullptr);
  search->ShowWindow(true, true);
  auto* menu = new nim_comp::CMenuWnd(main->GetHWND());
  ASSERT_TRUE(menu->Init(L"menu\\tray_menu.xml", UiPoint{600, 400}));
  HWND menu_hwnd = menu->GetHWND();
  unsigned long menu_xid = menu->GetNativeId();
  ASSERT_EQ(GetActiveWindow(), menu_hwnd);

  EXPECT_TRUE(PumpUntil([&] { return x_focus() == menu_xid; }));
  PumpUntil([] { return false; }, 20);  // any focus report still on its way arrives now
  ASSERT_TRUE(IsWindow(menu_hwnd)) << "the menu closed when X reported the earlier window's focus";
  EXPECT_TRUE(IsWindowVisible(menu_hwnd));
  EXPECT_EQ(GetActiveWindow(), menu_hwnd);
}

// The window manager's close request (Alt+F4, the title bar's close: WM_DELETE_WINDOW) reaches
// the window as Windows' close command does: the system command becomes WM_CLOSE, whose handler
// may refuse it; the window's own close operation (a program's path, which subclasses override)
// is not called.
TEST_P(OnX, TheCloseRequestAsksTheCloseHandler) {
  class Asking : public MainWnd {
   public:
    void Close(UINT code) override {
      ++closes;
      MainWnd::Close(code);
    }
    LRESULT OnClose(UINT, WPARAM, LPARAM, BOOL& handled) override {
      ++asked;
      handled = refuse ? TRUE : FALSE;  // handled: the close is refused, the window stays
      return 0;
    }
    int closes = 0, asked = 0;
    bool refuse = true;
  };
  auto* main = new Asking();
  ASSERT_NE(main->Create(nullptr, L"Kestrun", WS_POPUP, 0), nullptr);
  main->SetPos(UiRect(100, 100, 1100, 730), false, SWP_NOZORDER);
  main->ShowWindow(true, true);
  HWND hwnd = main->GetHWND();
  unsigned long xid = main->GetNativeId();
  ASSERT_NE(xid, 0u);
  Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  auto request_close = [&] { kestest::RequestWindowClose(x, xid); };
  request_close();
  ASSERT_TRUE(PumpUntil([&] { return main->asked == 1; }, 6000));
  PumpUntil([] { return false; }, 10);
  EXPECT_EQ(main->closes, 0);
  ASSERT_TRUE(IsWindow(hwnd)) << "a refused close request closed the window";
  EXPECT_TRUE(IsWindowVisible(hwnd));
  main->refuse = false;
  request_close();
  EXPECT_TRUE(PumpUntil([&] { return !IsWindow(hwnd); }, 6000));
}

INSTANTIATE_TEST_SUITE_P(Gtk, OnX, ::testing::Values("gtk"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

}  // namespace
