// Canvas: the one drawing pass of a window, over a cairo context (an image surface headless,
// the GtkWindow's surface under GTK). Rectangles are in window pixels; the canvas applies the
// window's DPI scale itself, so controls always draw in their own (scaled) coordinates.
#pragma once
#include <memory>
#include <string>
#include <vector>
#include "ui/ui_types.h"

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;
typedef struct _PangoFontDescription PangoFontDescription;

namespace ui {

// A decoded picture: its frames (one for PNG and JPEG, several for a GIF) and their delays.
struct ImageInfo {
  std::wstring path;
  int width = 0, height = 0;
  std::vector<cairo_surface_t*> frames;
  std::vector<int> delays_ms;
  ~ImageInfo();
};

// What an image text says: "file='a.png' source='0,0,10,10' dest='2,2,12,12'
// corner='4,4,4,4' fade='128'" (blanks around '=' allowed), or a plain file name.
struct ImageAttribute {
  std::wstring file;
  bool has_source = false, has_dest = false;
  UiRect source, dest, corner;
  int fade = 255;
  bool Parse(const std::wstring& text);  // false when the text is malformed
};

class Canvas {
 public:
  explicit Canvas(cairo_t* cr) : cr_(cr) {}
  cairo_t* cr() const { return cr_; }

  void FillRect(const UiRect& rc, UiColor color);
  void FillRoundRect(const UiRect& rc, UiSize round, UiColor color);
  void DrawRect(const UiRect& rc, int width, UiColor color);
  void DrawRoundRect(const UiRect& rc, UiSize round, int width, UiColor color);
  void DrawLine(UiPoint a, UiPoint b, int width, UiColor color);
  // Draws `src` of the picture into `dst`; `corner` keeps that many source pixels unscaled at
  // each edge (nine slices); `alpha` 0-255.
  void DrawImage(const ImageInfo& image, int frame, const UiRect& src, const UiRect& dst,
                 const UiRect& corner, int alpha);
  // Pango text in `rc`; `font` a pango description; `style` the DT_ flags.
  void DrawText(const std::wstring& text, const UiRect& rc, PangoFontDescription* font,
                UiColor color, uint32_t style, bool underline);
  void PushClip(const UiRect& rc);
  void PushClipRound(const UiRect& rc, UiSize round);
  void PopClip();
  void PushAlpha();
  void PopAlpha(int alpha);

 private:
  cairo_t* cr_;
};

// Natural size of `text` in `font` at most `width` wide (0: one line, no limit).
UiSize MeasureText(const std::wstring& text, PangoFontDescription* font, int width,
                   uint32_t style);

UiColor ParseColorText(const std::wstring& text, bool* ok);  // "#AARRGGBB", "#RRGGBB"

}  // namespace ui
