// GTK 3 backend: not built yet on this branch; the kit runs headless.
#include "native_window.h"

namespace ui {
Backend* CreateGtkBackend() { return nullptr; }
}  // namespace ui
