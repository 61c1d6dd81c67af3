// Shows one kit window (GTK when a display answers), draws text in it and closes it. With the
// argument "leak" it also loses a pango layout it made from the window's drawing context, which
// LeakSanitizer must still report under the GUI suppressions.
#include <cairo.h>
#include <pango/pangocairo.h>
#include <stdlib.h>
#include <windows.h>

#include <cstring>
#include <string>

#include "nbase/base.h"
#include "ui/controls.h"
#include "ui/global_manager.h"
#include "ui/window.h"

namespace {

__attribute__((noinline)) void LoseLayout(ui::Window* w) {
  cairo_surface_t* s = w->RenderToSurface();
  cairo_t* cr = cairo_create(s);
  PangoLayout* layout = pango_cairo_create_layout(cr);
  // Text set but never laid out: no font is loaded for it, and the lost layout is all there is
  // to report.
  pango_layout_set_text(layout, "leaked", -1);
  cairo_destroy(cr);
  cairo_surface_destroy(s);
  layout = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  bool leak = argc > 1 && strcmp(argv[1], "leak") == 0;
  ui::GlobalManager::Startup(L"resources\\themes\\default\\", false);
  int rc = 0;
  {
    nbase::MessageLoop loop(nbase::MessageLoop::kUIMessageLoop);
    auto* w = new ui::Window();
    if (!w->Create(nullptr, L"leak child", WS_POPUP, 0, true, ui::UiRect(10, 10, 210, 110))) return 3;
    auto* root = new ui::VBox();
    root->SetBkColor(L"#FF20202F");
    auto* label = new ui::Label();
    label->SetText(L"文字 text");
    label->SetStateTextColor(ui::kControlStateNormal, L"#FFFFFFFF");
    root->Add(label);
    w->AttachDialog(root);
    w->ShowWindow(true, true);
    for (int i = 0; i < 20; ++i) loop.RunUntilIdle();
    if (leak) LoseLayout(w);
    printf("backend %s\n", ui::Screen::BackendName());
    w->Destroy();
    loop.RunUntilIdle();
  }
  ui::GlobalManager::Shutdown();
  return rc;
}
