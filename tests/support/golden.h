// Golden pictures: a window's picture compared with a PNG kept in the source tree, within a
// tolerance (antialiasing and text rendering may move a little between library versions).
//
//   KESTRUN_UPDATE_GOLDEN=1 <test>    rewrites the golden pictures the test compares with
//
// The comparison fails when more than `share` of the pixels differ by more than `tolerance` in
// a channel (alpha included), or when the sizes differ.
#pragma once
#include <cairo.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace kestest {

// Compares `got` with the golden PNG at `golden` (or rewrites it, see above).
inline void ExpectLikeGolden(cairo_surface_t* got, const std::string& golden, int tolerance = 16,
                             double share = 0.01) {
  if (getenv("KESTRUN_UPDATE_GOLDEN")) {
    ASSERT_EQ(cairo_surface_write_to_png(got, golden.c_str()), CAIRO_STATUS_SUCCESS) << golden;
    GTEST_SKIP() << "golden picture rewritten: " << golden;
  }
  cairo_surface_t* want = cairo_image_surface_create_from_png(golden.c_str());
  if (cairo_surface_status(want) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(want);
    FAIL() << "missing " << golden << "; run with KESTRUN_UPDATE_GOLDEN=1 to write it";
  }
  int w = cairo_image_surface_get_width(want), h = cairo_image_surface_get_height(want);
  EXPECT_EQ(cairo_image_surface_get_width(got), w) << golden;
  EXPECT_EQ(cairo_image_surface_get_height(got), h) << golden;
  if (cairo_image_surface_get_width(got) == w && cairo_image_surface_get_height(got) == h) {
    cairo_surface_flush(got);
    const unsigned char* a = cairo_image_surface_get_data(want);
    const unsigned char* b = cairo_image_surface_get_data(got);
    int sa = cairo_image_surface_get_stride(want), sb = cairo_image_surface_get_stride(got);
    long differ = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        uint32_t p = reinterpret_cast<const uint32_t*>(a + y * sa)[x];
        uint32_t q = reinterpret_cast<const uint32_t*>(b + y * sb)[x];
        for (int sh = 0; sh < 32; sh += 8)
          if (std::abs(static_cast<int>((p >> sh) & 0xFF) - static_cast<int>((q >> sh) & 0xFF)) > tolerance) {
            ++differ;
            break;
          }
      }
    EXPECT_LE(differ, static_cast<long>(share * w * h))
        << golden << ": " << differ << " of " << w * h << " pixels differ by more than " << tolerance;
  }
  cairo_surface_destroy(want);
}

}  // namespace kestest
