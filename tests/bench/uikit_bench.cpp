// The UI kit's costs, headless and (when a display answers) under GTK, over the skin archive:
// the main window built, laid out and drawn; a 1000-tile game list from the list-item skin (the
// first build parses the skin, the second uses the parse cache); one scroll frame; a relayout;
// 1000 clicks; a snapshot; heap and resident size per tile. For scale, the same 1000 tiles as
// GtkFlowBox children (button holding an image and a label) in an offscreen window.
//
//   scripts/build build/release "" uikit_bench && build/release/bin/uikit_bench [rounds]
// Under Xvfb: DISPLAY=:N build/release/bin/uikit_bench. Figures only, never a pass/fail test.
#include <cairo.h>
#include <gtk/gtk.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "nbase/base.h"
#include "ui/builder.h"
#include "ui/controls.h"
#include "ui/global_manager.h"
#include "ui/render.h"
#include "ui/window.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

size_t HeapBytes() { return mallinfo2().uordblks; }

size_t ResidentBytes() {
  std::ifstream in("/proc/self/statm");
  size_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * (size_t)sysconf(_SC_PAGESIZE);
}

class SkinWindow : public ui::WindowImplBase {
 public:
  SkinWindow(std::wstring folder, std::wstring file) : folder_(std::move(folder)), file_(std::move(file)) {}
  std::wstring GetSkinFolder() override { return folder_; }
  std::wstring GetSkinFile() override { return file_; }
  std::wstring GetWindowClassName() const override { return L"BenchWindow"; }

 private:
  std::wstring folder_, file_;
};

// Runs the loop until the window has been painted once more (under GTK the paint comes from the
// display's frame clock; headless the kit paints on demand).
void Painted(ui::Window* w, nbase::MessageLoop& loop, bool gtk) {
  if (!gtk) {
    cairo_surface_destroy(w->RenderToSurface());
    return;
  }
  uint64_t before = w->paint_count();
  w->Invalidate(w->GetClientRect());
  for (int i = 0; i < 100000 && w->paint_count() == before; ++i) {
    loop.RunUntilIdle();
    if (w->paint_count() == before) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

void Row(const char* backend, const char* what, double value, const char* unit, const char* note = "") {
  printf("%-9s %-46s %10.2f %-6s %s\n", backend, what, value, unit, note);
}

void RunKit(const char* backend, int rounds) {
  bool gtk = std::string(backend) == "gtk";
  if (!ui::Screen::UseBackendForTest(backend)) {
    printf("%-9s (not available: no display answers)\n", backend);
    return;
  }
  nbase::MessageLoop loop(nbase::MessageLoop::kUIMessageLoop);

  // The process's first text layout loads fontconfig's font list once; it is shown apart so the
  // rows below measure the kit.
  auto ft0 = Clock::now();
  ui::MeasureText(L"游戏 Kestrun", ui::GlobalManager::GetPangoFont(L""), 0, ui::DT_SINGLELINE_);
  Row(backend, "first text layout of the process (font list)", Ms(ft0, Clock::now()), "ms");

  // Main window: build (skin parse cached after the first), lay out, show, draw.
  std::vector<double> build, frame;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    auto* w = new SkinWindow(L"qzf\\mainframe", L"mainframe.xml");
    if (!w->Create(nullptr, L"Kestrun", WS_POPUP, 0) || !w->FindControl(L"minbtn")) {
      fprintf(stderr, "uikit_bench: the main window skin does not build\n");
      exit(1);
    }
    w->CenterWindow();
    w->ShowWindow(true, true);
    Painted(w, loop, gtk);
    build.push_back(Ms(t0, Clock::now()));
    for (int f = 0; f < 10; ++f) {
      auto f0 = Clock::now();
      Painted(w, loop, gtk);
      frame.push_back(Ms(f0, Clock::now()));
    }
    w->Destroy();
    loop.RunUntilIdle();
  }
  Row(backend, "main window: build, lay out, show, draw", Median(build), "ms");
  Row(backend, gtk ? "main window: one frame on screen (frame clock)" : "main window: one frame", Median(frame),
      "ms", "(target < 16 ms)");

  // The game list: 1000 tiles from the list-item skin in a tile list of a 1000 x 630 window.
  auto* w = new SkinWindow(L"qzf\\mainframe", L"mainframe.xml");
  w->Create(nullptr, L"Kestrun", WS_POPUP, 0);
  w->SetPos(ui::UiRect(0, 0, 1000, 630), false, SWP_NOZORDER);
  auto* host = dynamic_cast<ui::Box*>(w->FindControl(L"function_operation_vb"));
  auto* list = new ui::TileListBox();
  list->SetName(L"bench_list");
  list->GetLayout()->SetAttribute(L"itemsize", L"114,150");
  list->SetAttribute(L"vscrollbar", L"true");
  host->Add(list);
  w->ShowWindow(true, true);
  Painted(w, loop, gtk);
  auto fill = [&]() {
    ui::WindowBuilder builder;
    for (int i = 0; i < 1000; ++i) {
      ui::Box* tile = builder.Create(L"qzf\\game_acc\\game_mode.xml", nullptr, w);
      if (!tile) continue;
      tile->SetVisible(true);
      if (auto* name = dynamic_cast<ui::Label*>(tile->FindSubControl(L"game_name")))
        name->SetText(L"游戏 " + std::to_wstring(i));
      list->Add(tile);
    }
    w->EnsureLayout();
    Painted(w, loop, gtk);
  };
  size_t heap0 = HeapBytes(), rss0 = ResidentBytes();
  auto t0 = Clock::now();
  fill();
  double first = Ms(t0, Clock::now());
  size_t heap1 = HeapBytes(), rss1 = ResidentBytes();
  list->RemoveAll();
  loop.RunUntilIdle();
  t0 = Clock::now();
  fill();
  double cached = Ms(t0, Clock::now());
  Row(backend, "1000-tile list: build, lay out, draw (first)", first, "ms", "(target < 250 ms)");
  Row(backend, "1000-tile list: build, lay out, draw (cached)", cached, "ms", "(target < 250 ms)");
  Row(backend, "heap per tile", (double)(heap1 - heap0) / 1000.0, "bytes");
  Row(backend, "resident size per tile", (double)((long)rss1 - (long)rss0) / 1000.0, "bytes");

  std::vector<double> scroll;
  for (int f = 0; f < 30; ++f) {
    auto s0 = Clock::now();
    list->SetScrollPosY(list->GetScrollPos().cy + 40);
    Painted(w, loop, gtk);
    scroll.push_back(Ms(s0, Clock::now()));
  }
  Row(backend, gtk ? "scroll frame on screen (frame clock)" : "scroll frame (40 px)", Median(scroll), "ms",
      "(target < 16 ms)");
  // What a frame costs the kit itself: the drawing pass of the window (GTK's draw handler runs
  // exactly this, then copies the pixels to X).
  std::vector<double> paint;
  for (int f = 0; f < 30; ++f) {
    list->SetScrollPosY(list->GetScrollPos().cy + 40);
    auto s0 = Clock::now();
    cairo_surface_destroy(w->RenderToSurface());
    paint.push_back(Ms(s0, Clock::now()));
  }
  Row(backend, "scroll frame: the kit's drawing pass", Median(paint), "ms");

  std::vector<double> relayout;
  for (int f = 0; f < 20; ++f) {
    auto s0 = Clock::now();
    w->Arrange();
    w->RelayoutNow();
    relayout.push_back(Ms(s0, Clock::now()));
  }
  Row(backend, "relayout of the window with 1000 tiles", Median(relayout), "ms");

  list->SetScrollPosY(0);
  w->EnsureLayout();
  int clicks = 0;
  list->AttachBubbledEvent(ui::kEventClick, [&](ui::EventArgs*) {
    ++clicks;
    return true;
  });
  ui::UiRect lr = list->GetPos();
  t0 = Clock::now();
  for (int i = 0; i < 1000; ++i) {
    int col = i % 6, row = (i / 6) % 3;
    LPARAM lp = MAKELPARAM(lr.left + 57 + col * 114, lr.top + 75 + row * 150);
    PostMessageW(w->GetHWND(), WM_MOUSEMOVE, 0, lp);
    PostMessageW(w->GetHWND(), WM_LBUTTONDOWN, MK_LBUTTON, lp);
    PostMessageW(w->GetHWND(), WM_LBUTTONUP, 0, lp);
    loop.RunUntilIdle();
  }
  double click_ms = Ms(t0, Clock::now());
  char note[64];
  snprintf(note, sizeof(note), "(%d click events)", clicks);
  Row(backend, "1000 clicks on tiles", click_ms, "ms", note);

  std::string png = std::filesystem::temp_directory_path() / "uikit_bench_snapshot.png";
  std::vector<double> snap;
  for (int f = 0; f < 5; ++f) {
    auto s0 = Clock::now();
    w->Snapshot(png);
    snap.push_back(Ms(s0, Clock::now()));
  }
  std::filesystem::remove(png);
  Row(backend, "snapshot of the 1000 x 630 window (PNG)", Median(snap), "ms");
  w->Destroy();
  loop.RunUntilIdle();
}

// The same tiles as GTK widgets: a GtkFlowBox of 1000 buttons (image and two labels) in a
// scrolled window of an offscreen window, built and drawn.
void RunFlowBox(int rounds) {
  GdkPixbuf* logo = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 80, 80);
  gdk_pixbuf_fill(logo, 0x343540FF);
  std::vector<double> times, scrolls;
  size_t heap0 = 0, heap1 = 0;
  for (int r = 0; r < rounds; ++r) {
    if (r == 0) heap0 = HeapBytes();
    auto t0 = Clock::now();
    GtkWidget* win = gtk_offscreen_window_new();
    gtk_window_set_default_size(GTK_WINDOW(win), 836, 565);
    GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
    GtkWidget* flow = gtk_flow_box_new();
    gtk_flow_box_set_homogeneous(GTK_FLOW_BOX(flow), TRUE);
    gtk_flow_box_set_max_children_per_line(GTK_FLOW_BOX(flow), 7);
    for (int i = 0; i < 1000; ++i) {
      GtkWidget* button = gtk_button_new();
      GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
      gtk_box_pack_start(GTK_BOX(box), gtk_image_new_from_pixbuf(logo), FALSE, FALSE, 0);
      std::string name = "游戏 " + std::to_string(i);
      gtk_box_pack_start(GTK_BOX(box), gtk_label_new(name.c_str()), FALSE, FALSE, 0);
      gtk_box_pack_start(GTK_BOX(box), gtk_label_new("server"), FALSE, FALSE, 0);
      gtk_container_add(GTK_CONTAINER(button), box);
      gtk_widget_set_size_request(button, 114, 150);
      gtk_container_add(GTK_CONTAINER(flow), button);
    }
    gtk_container_add(GTK_CONTAINER(scrolled), flow);
    gtk_container_add(GTK_CONTAINER(win), scrolled);
    gtk_widget_show_all(win);
    while (gtk_events_pending()) gtk_main_iteration();
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 836, 565);
    cairo_t* cr = cairo_create(s);
    gtk_widget_draw(win, cr);
    times.push_back(Ms(t0, Clock::now()));
    if (r == 0) heap1 = HeapBytes();
    GtkAdjustment* adj = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scrolled));
    for (int f = 0; f < 30; ++f) {
      auto s0 = Clock::now();
      gtk_adjustment_set_value(adj, gtk_adjustment_get_value(adj) + 40);
      while (gtk_events_pending()) gtk_main_iteration();
      gtk_widget_draw(win, cr);
      scrolls.push_back(Ms(s0, Clock::now()));
    }
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    gtk_widget_destroy(win);
    while (gtk_events_pending()) gtk_main_iteration();
  }
  g_object_unref(logo);
  Row("gtk", "GtkFlowBox 1000 tiles: build, show, draw", Median(times), "ms", "(offscreen)");
  Row("gtk", "GtkFlowBox scroll frame (40 px)", Median(scrolls), "ms", "(offscreen)");
  Row("gtk", "GtkFlowBox heap per tile", (double)(heap1 - heap0) / 1000.0, "bytes");
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
  std::string bin_dir = std::filesystem::canonical("/proc/self/exe").parent_path().string();
#ifdef KESTRUN_FONTS_CONF
  setenv("FONTCONFIG_FILE", KESTRUN_FONTS_CONF, 0);
#endif
  std::ifstream in(bin_dir + "/resources.zip", std::ios::binary);
  std::string archive((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (archive.empty()) {
    fprintf(stderr, "uikit_bench: bin/resources.zip missing\n");
    return 1;
  }
  ui::GlobalManager::Startup(L"resources\\themes\\default\\", false);
  ui::GlobalManager::OpenResZip(archive.data(), archive.size(), "");
  ui::GlobalManager::LoadGlobalResource();
  printf("%-9s %-46s %10s %-6s\n", "backend", "what (median of rounds)", "value", "unit");
  RunKit("headless", rounds);
  const char* display = getenv("DISPLAY");
  if (display && *display) {
    RunKit("gtk", rounds);
    RunFlowBox(std::min(rounds, 3));
  } else {
    printf("gtk       (skipped: no DISPLAY)\n");
  }
  ui::GlobalManager::Shutdown();
  return 0;
}
