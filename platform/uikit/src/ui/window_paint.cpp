// A window's drawing: one cairo pass over its control tree, its pictures, and the wait until the screen shows it.
#include <cairo.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "native_window.h"
#include "window_registry.h"
#include "nbase/message_loop.h"
#include "ui/parse_util.h"
#include "ui/render.h"
#include "ui/window.h"

namespace ui {

namespace {

int g_snapshot_seq = 0;

// A paint that has not come by then is not waited for (a window the screen never draws).
constexpr int kPaintWaitMs = 1000;

}  // namespace

std::string detail::SnapshotPathIfAsked(Window* w, const char* when) {
  const char* dir = getenv("KESTRUN_UI_SNAPSHOT_DIR");
  if (!dir || !*dir || !w->GetRoot()) return std::string();
  std::wstring name = w->GetWindowClassName();
  if (name.empty()) name = w->GetWindowName();
  if (name.empty()) name = L"window";
  for (auto& c : name)
    if (c == L' ' || c == L'/' || c == L'\\') c = L'_';
  char seq[16];
  snprintf(seq, sizeof(seq), "%03d", ++g_snapshot_seq);
  return std::string(dir) + "/" + seq + "-" + ToUtf8(name) + "-" + when + ".png";
}

void Window::Invalidate(const UiRect& /*rc*/) {
  // The backend repaints the whole window: one pass from the root, as RenderToSurface draws.
  if (!native_) return;
  changed_since_paint_ = true;
  native_->Invalidate();
}

cairo_surface_t* Window::RenderToSurface() {
  UiSize size = PixelSize();
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size.cx, size.cy);
  RenderInto(surface);
  return surface;
}

UiSize Window::PixelSize() const { return UiSize{std::max(1, rect_.GetWidth()), std::max(1, rect_.GetHeight())}; }

void Window::RenderInto(cairo_surface_t* surface) {
  EnsureLayout();
  cairo_t* cr = cairo_create(surface);
  // A surface drawn before holds the last picture: the pass starts from transparent pixels.
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  Canvas canvas(cr);
  bool round = round_.cx > 0 || round_.cy > 0;
  if (round) canvas.PushClipRound(GetClientRect(), UiSize{round_.cx * 2, round_.cy * 2});
  if (root_) root_->Paint(canvas, GetClientRect());
  if (round) canvas.PopClip();
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  ++paint_count_;
}

bool Window::Snapshot(const std::string& png_path) {
  cairo_surface_t* s = RenderToSurface();
  bool ok = cairo_surface_write_to_png(s, png_path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(s);
  return ok;
}

void Window::SnapshotWhenReady(const std::string& png_path, std::function<void(bool)> done) {
  // `done` runs once: with the result, or with false when the window goes first (the last copy
  // of the waiting step is dropped unrun).
  struct Once {
    std::function<void(bool)> done;
    void Run(bool ok) {
      auto d = std::move(done);
      done = nullptr;
      if (d) d(ok);
    }
    ~Once() { Run(false); }
  };
  auto once = std::make_shared<Once>();
  once->done = std::move(done);
  WhenReadyToPicture([this, png_path, once] { once->Run(Snapshot(png_path)); });
}

void Window::WhenReadyToPicture(std::function<void()> fn) {
  nbase::MessageLoop* loop = nbase::MessageLoop::current();
  if (!loop || !hwnd_ || destroyed_) return;
  auto alive = GetWeakFlag();
  // Then every visible control brings its outside picture up to date; the last one to answer
  // runs `fn`.
  auto update = [this, alive, fn] {
    if (alive.expired() || destroyed_) return;
    std::vector<Control*> controls;
    if (root_) root_->ForEach([&](Control* c) {
      if (c->IsVisible()) controls.push_back(c);
    });
    auto left = std::make_shared<size_t>(controls.size() + 1);
    auto one_done = [this, alive, left, fn] {
      if (--*left == 0 && !alive.expired() && !destroyed_) fn();
    };
    for (Control* c : controls) c->UpdatePicture(one_done);
    one_done();
  };
  // The screen shows the window as it is once the backend has painted it since its last change.
  bool wait_paint = visible_ && !minimized_ && (!painted_since_shown_ || changed_since_paint_) && native_ &&
                    native_->NativeId() != 0;
  if (!wait_paint) {
    loop->PostTask([update] { update(); });
    return;
  }
  after_paint_.push_back(update);
  loop->PostDelayedTask(
      [this, alive] {
        if (!alive.expired()) RunAfterPaint();
      },
      nbase::TimeDelta::FromMilliseconds(kPaintWaitMs));
}

void Window::OnNativePainted() {
  painted_since_shown_ = true;
  changed_since_paint_ = false;
  RunAfterPaint();
}

void Window::RunAfterPaint() {
  if (after_paint_.empty()) return;
  std::vector<std::function<void()>> waiting;
  waiting.swap(after_paint_);
  // Not inside the backend's paint: the callbacks may draw and close windows.
  if (nbase::MessageLoop* loop = nbase::MessageLoop::current())
    for (auto& fn : waiting) loop->PostTask(std::move(fn));
}

void Window::WriteShowPicture() {
  if (show_png_.empty()) return;
  std::string png;
  png.swap(show_png_);
  Snapshot(png);
}

}  // namespace ui
