// Plain value types of the kit: rectangles, sizes, points, colours and the length constants of
// the layout (a fixed number of pixels, "auto" = the content's size, "stretch" = a share of what
// is left).
#pragma once
#include <cstdint>
#include <string>
#include <windows.h>

namespace ui {

struct UiPoint {
  int x = 0, y = 0;
  bool operator==(const UiPoint&) const = default;
};

struct UiSize {
  int cx = 0, cy = 0;
  bool operator==(const UiSize&) const = default;
};

struct UiRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  UiRect() = default;
  UiRect(int l, int t, int r, int b) : left(l), top(t), right(r), bottom(b) {}
  int GetWidth() const { return right - left; }
  int GetHeight() const { return bottom - top; }
  bool IsEmpty() const { return right <= left || bottom <= top; }
  bool IsPointIn(UiPoint p) const { return p.x >= left && p.x < right && p.y >= top && p.y < bottom; }
  void Offset(int dx, int dy) { left += dx; right += dx; top += dy; bottom += dy; }
  void Deflate(const UiRect& pad) {
    left += pad.left; top += pad.top; right -= pad.right; bottom -= pad.bottom;
    if (right < left) right = left;
    if (bottom < top) bottom = top;
  }
  bool Intersect(const UiRect& o) {
    left = std::max(left, o.left); top = std::max(top, o.top);
    right = std::min(right, o.right); bottom = std::min(bottom, o.bottom);
    if (right < left) right = left;
    if (bottom < top) bottom = top;
    return !IsEmpty();
  }
  bool operator==(const UiRect&) const = default;
  RECT ToRECT() const { return RECT{left, top, right, bottom}; }
};

// Layout lengths besides a pixel count.
inline constexpr int DUI_LENGTH_STRETCH = -1;
inline constexpr int DUI_LENGTH_AUTO = -2;

typedef uint32_t UiColor;  // 0xAARRGGBB

enum ControlStateType {
  kControlStateNormal = 0,
  kControlStateHot = 1,
  kControlStatePushed = 2,
  kControlStateDisabled = 3,
};

enum HorAlignType { kHorAlignLeft, kHorAlignCenter, kHorAlignRight };
enum VerAlignType { kVerAlignTop, kVerAlignCenter, kVerAlignBottom };

// Text drawing flags (values as the kit's DrawText flags).
enum TextStyle : uint32_t {
  DT_LEFT_ = 0x0000, DT_CENTER_ = 0x0001, DT_RIGHT_ = 0x0002, DT_VCENTER_ = 0x0004,
  DT_BOTTOM_ = 0x0008, DT_WORDBREAK_ = 0x0010, DT_SINGLELINE_ = 0x0020,
  DT_END_ELLIPSIS_ = 0x8000,
};

}  // namespace ui
