#include <cstdlib>
#include <cstring>

#include "native_window.h"

namespace ui {

namespace {

UiSize g_screen{1920, 1080};
UiRect g_work{0, 0, 1920, 1040};

class HeadlessBackend : public Backend {
 public:
  const char* Name() const override { return "headless"; }
  std::unique_ptr<NativeWindow> CreateNative(Window*) override { return std::make_unique<NativeWindow>(); }
  UiRect WorkArea() override { return g_work; }
  UiSize ScreenSize() override { return g_screen; }
};

Backend* g_backend = nullptr;

}  // namespace

Backend* CreateGtkBackend();  // gtk_backend.cpp; null when no display answers

namespace {
// GTK is initialised once per process; a display that did not answer is not asked again.
Backend* GtkOnce() {
  static bool tried = false;
  static Backend* gtk = nullptr;
  if (!tried) {
    tried = true;
    gtk = CreateGtkBackend();
  }
  return gtk;
}
Backend* HeadlessOnce() {
  static Backend* headless = new HeadlessBackend();
  return headless;
}
}  // namespace

Backend* Backend::Get() {
  if (g_backend) return g_backend;
  const char* want = getenv("KESTRUN_UI_BACKEND");
  if (!want || strcmp(want, "headless") != 0) {
    if (!want || strcmp(want, "gtk") == 0) g_backend = GtkOnce();
  }
  if (!g_backend) g_backend = HeadlessOnce();
  return g_backend;
}

bool Backend::UseForTest(const char* name) {
  Backend* b = strcmp(name, "gtk") == 0 ? GtkOnce() : strcmp(name, "headless") == 0 ? HeadlessOnce() : nullptr;
  if (!b) return false;
  g_backend = b;
  return true;
}

void Backend::SetForTest(Backend* backend) { g_backend = backend; }

void SetHeadlessScreenForTest(UiSize size, UiRect work) {
  g_screen = size;
  g_work = work;
}

}  // namespace ui
