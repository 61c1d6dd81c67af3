// The X screen against a window's own picture: what the screen shows of a GTK kit window (a
// grab of the root window at the window's place) and a per-pixel comparison with the picture
// the kit writes of it (Window::RenderToSurface, where its web views draw their pages).
//
// Used on the UI thread of a test with the GTK backend on an X display (Xvfb).
#pragma once
#include <cairo.h>
#include <gdk/gdk.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ui/window.h"

namespace kestest {

// The screen's pixels at the window's rectangle, as an opaque ARGB image (null without a grab).
inline cairo_surface_t* GrabScreen(const ui::UiRect& rc) {
  gdk_display_sync(gdk_display_get_default());
  GdkPixbuf* grab = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), rc.left, rc.top, rc.GetWidth(),
                                               rc.GetHeight());
  if (!grab) return nullptr;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, rc.GetWidth(), rc.GetHeight());
  cairo_t* cr = cairo_create(s);
  gdk_cairo_set_source_pixbuf(cr, grab, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  g_object_unref(grab);
  cairo_surface_flush(s);
  return s;
}

struct PictureDiff {
  long compared = 0;    // opaque pixels of the window's own picture
  long differ = 0;      // of those, pixels with a channel off by more than the tolerance
  double mean = 0;      // mean absolute channel difference over the compared pixels
  int first_x = -1, first_y = -1;  // the first differing pixel
  double Share() const { return compared ? static_cast<double>(differ) / compared : 1.0; }
  std::string Text() const {
    return std::to_string(differ) + " of " + std::to_string(compared) + " pixels differ (first at " +
           std::to_string(first_x) + "," + std::to_string(first_y) + "), mean difference " + std::to_string(mean);
  }
};

// Compares the two pictures (the same size) where `own` is opaque: the window's round corners
// show whatever lies below it on the screen.
inline PictureDiff ComparePictures(cairo_surface_t* own, cairo_surface_t* screen, int tolerance) {
  PictureDiff d;
  int w = std::min(cairo_image_surface_get_width(own), cairo_image_surface_get_width(screen));
  int h = std::min(cairo_image_surface_get_height(own), cairo_image_surface_get_height(screen));
  cairo_surface_flush(own);
  cairo_surface_flush(screen);
  const unsigned char* a = cairo_image_surface_get_data(own);
  const unsigned char* b = cairo_image_surface_get_data(screen);
  int sa = cairo_image_surface_get_stride(own), sb = cairo_image_surface_get_stride(screen);
  double total = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint32_t p = reinterpret_cast<const uint32_t*>(a + y * sa)[x];
      uint32_t q = reinterpret_cast<const uint32_t*>(b + y * sb)[x];
      if ((p >> 24) != 0xFF) continue;
      ++d.compared;
      int worst = 0;
      for (int sh = 0; sh < 24; sh += 8) {
        int diff = std::abs(static_cast<int>((p >> sh) & 0xFF) - static_cast<int>((q >> sh) & 0xFF));
        total += diff;
        worst = std::max(worst, diff);
      }
      if (worst > tolerance) {
        if (d.differ++ == 0) d.first_x = x, d.first_y = y;
      }
    }
  d.mean = d.compared ? total / (3.0 * d.compared) : 0;
  return d;
}

}  // namespace kestest
