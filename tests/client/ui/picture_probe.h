// Pictures for the window tests that show outside pictures (screenshots, adverts): a PNG of one
// colour at a given size, and where a window's drawing holds that colour, read from the pixels
// the kit drew (Window::RenderToSurface), so a test sees the picture's box as a person does.
#pragma once
#include <cairo.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "ui/window.h"

namespace picprobe {

// Writes a `width` x `height` PNG filled with the opaque colour 0xRRGGBB.
inline bool WriteSolidPng(const std::string& path, int width, int height, uint32_t rgb) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0);
  cairo_paint(cr);
  cairo_destroy(cr);
  bool ok = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(s);
  return ok;
}

// The smallest rectangle of `area` (window pixels) whose pixels are `rgb` within `tolerance`
// per channel; empty when no pixel is.
inline ui::UiRect ColourBounds(ui::Window* w, const ui::UiRect& area, uint32_t rgb, int tolerance = 8) {
  ui::UiRect found(0, 0, 0, 0);
  cairo_surface_t* s = w->RenderToSurface();
  if (!s) return found;
  cairo_surface_flush(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  const int sw = cairo_image_surface_get_width(s), sh = cairo_image_surface_get_height(s);
  bool any = false;
  for (int y = area.top; y < area.bottom && y < sh; ++y) {
    for (int x = area.left; x < area.right && x < sw; ++x) {
      if (x < 0 || y < 0) continue;
      uint32_t p = reinterpret_cast<const uint32_t*>(data + y * stride)[x];
      bool near = true;
      for (int shift : {16, 8, 0})
        near = near && std::abs(static_cast<int>((p >> shift) & 0xFF) - static_cast<int>((rgb >> shift) & 0xFF)) <= tolerance;
      if (!near) continue;
      if (!any) found = ui::UiRect(x, y, x + 1, y + 1);
      any = true;
      if (x < found.left) found.left = x;
      if (y < found.top) found.top = y;
      if (x + 1 > found.right) found.right = x + 1;
      if (y + 1 > found.bottom) found.bottom = y + 1;
    }
  }
  cairo_surface_destroy(s);
  return found;
}

}  // namespace picprobe
