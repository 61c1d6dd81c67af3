#include "ui/render.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cwctype>
#include <vector>

#include "ui/parse_util.h"

namespace ui {

ImageInfo::~ImageInfo() {
  for (cairo_surface_t* s : frames) cairo_surface_destroy(s);
}

// --- image text parsing: key = 'value' pairs; blanks before and after '=' are allowed.
bool ImageAttribute::Parse(const std::wstring& text) {
  *this = ImageAttribute();
  if (text.find(L'=') == std::wstring::npos) {
    file = text;
    return !file.empty();
  }
  size_t i = 0;
  bool any = false;
  while (i < text.size()) {
    while (i < text.size() && iswspace(text[i])) ++i;
    if (i >= text.size()) break;
    size_t eq = text.find(L'=', i);
    if (eq == std::wstring::npos) return false;
    std::wstring key = text.substr(i, eq - i);
    while (!key.empty() && iswspace(key.back())) key.pop_back();
    size_t q = eq + 1;
    while (q < text.size() && iswspace(text[q])) ++q;
    if (q >= text.size() || (text[q] != L'\'' && text[q] != L'"')) return false;
    wchar_t quote = text[q];
    size_t end = text.find(quote, q + 1);
    if (end == std::wstring::npos) return false;
    std::wstring value = text.substr(q + 1, end - q - 1);
    i = end + 1;
    any = true;
    if (key == L"file" || key == L"res") file = value;
    else if (key == L"source") { if (!ParseRect(value, &source)) return false; has_source = true; }
    else if (key == L"dest") { if (!ParseRect(value, &dest)) return false; has_dest = true; }
    else if (key == L"corner") { if (!ParseRect(value, &corner)) return false; }
    else if (key == L"fade") {
      std::vector<int> v;
      if (!ParseInts(value, &v) || v.size() != 1 || v[0] < 0 || v[0] > 255) return false;
      fade = v[0];
    }
    // Other keys of the kit's image text (xtiled, ytiled, ...) are accepted and ignored.
  }
  return any;
}

UiColor ParseColorText(const std::wstring& text, bool* ok) {
  *ok = false;
  if (text.size() < 2 || text[0] != L'#') return 0;
  std::wstring hex = text.substr(1);
  if (hex.size() != 6 && hex.size() != 8) return 0;
  for (wchar_t c : hex)
    if (!iswxdigit(c)) return 0;
  uint32_t v = (uint32_t)wcstoul(hex.c_str(), nullptr, 16);
  if (hex.size() == 6) v |= 0xFF000000u;
  *ok = true;
  return v;
}

namespace {

void SetColor(cairo_t* cr, UiColor c) {
  cairo_set_source_rgba(cr, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, (c & 0xFF) / 255.0,
                        ((c >> 24) & 0xFF) / 255.0);
}

void RoundPath(cairo_t* cr, double x, double y, double w, double h, double rx, double ry) {
  double r = std::min({rx, ry, w / 2, h / 2});
  if (r <= 0) {
    cairo_rectangle(cr, x, y, w, h);
    return;
  }
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

PangoLayout* MakeLayout(cairo_t* cr, const std::wstring& text, PangoFontDescription* font,
                        int width, int height, uint32_t style) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  if (font) pango_layout_set_font_description(layout, font);
  std::string utf8 = ToUtf8(text);
  // CR LF, CR and LF are one line break each.
  std::string norm;
  norm.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size(); ++i) {
    if (utf8[i] == '\r') {
      norm += '\n';
      if (i + 1 < utf8.size() && utf8[i + 1] == '\n') ++i;
    } else {
      norm += utf8[i];
    }
  }
  bool single = (style & DT_SINGLELINE_) != 0;
  if (single) pango_layout_set_single_paragraph_mode(layout, TRUE);
  pango_layout_set_text(layout, norm.c_str(), -1);
  if (width > 0) {
    pango_layout_set_width(layout, width * PANGO_SCALE);
    if (!single && (style & DT_WORDBREAK_)) pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    if (style & DT_END_ELLIPSIS_) {
      pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
      if (!single && height > 0) pango_layout_set_height(layout, height * PANGO_SCALE);
    }
  }
  if (style & DT_CENTER_) pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
  else if (style & DT_RIGHT_) pango_layout_set_alignment(layout, PANGO_ALIGN_RIGHT);
  return layout;
}

cairo_t* MeasureContext() {
  static thread_local cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  static thread_local cairo_t* cr = cairo_create(surface);
  return cr;
}

}  // namespace

void Canvas::FillRect(const UiRect& rc, UiColor color) {
  if (rc.IsEmpty() || (color >> 24) == 0) return;
  cairo_save(cr_);
  SetColor(cr_, color);
  cairo_rectangle(cr_, rc.left, rc.top, rc.GetWidth(), rc.GetHeight());
  cairo_fill(cr_);
  cairo_restore(cr_);
}

void Canvas::FillRoundRect(const UiRect& rc, UiSize round, UiColor color) {
  if (rc.IsEmpty()) return;
  cairo_save(cr_);
  SetColor(cr_, color);
  RoundPath(cr_, rc.left, rc.top, rc.GetWidth(), rc.GetHeight(), round.cx / 2.0, round.cy / 2.0);
  cairo_fill(cr_);
  cairo_restore(cr_);
}

void Canvas::DrawRect(const UiRect& rc, int width, UiColor color) {
  cairo_save(cr_);
  SetColor(cr_, color);
  cairo_set_line_width(cr_, width);
  cairo_rectangle(cr_, rc.left + width / 2.0, rc.top + width / 2.0, rc.GetWidth() - width,
                  rc.GetHeight() - width);
  cairo_stroke(cr_);
  cairo_restore(cr_);
}

void Canvas::DrawRoundRect(const UiRect& rc, UiSize round, int width, UiColor color) {
  cairo_save(cr_);
  SetColor(cr_, color);
  cairo_set_line_width(cr_, width);
  RoundPath(cr_, rc.left + width / 2.0, rc.top + width / 2.0, rc.GetWidth() - width,
            rc.GetHeight() - width, round.cx / 2.0, round.cy / 2.0);
  cairo_stroke(cr_);
  cairo_restore(cr_);
}

void Canvas::DrawLine(UiPoint a, UiPoint b, int width, UiColor color) {
  cairo_save(cr_);
  SetColor(cr_, color);
  cairo_set_line_width(cr_, width);
  cairo_move_to(cr_, a.x, a.y);
  cairo_line_to(cr_, b.x, b.y);
  cairo_stroke(cr_);
  cairo_restore(cr_);
}

namespace {
void DrawPiece(cairo_t* cr, cairo_surface_t* s, double sx, double sy, double sw, double sh,
               double dx, double dy, double dw, double dh, double alpha) {
  if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return;
  // The piece as a surface of its own, so that scaling never blends in pixels of the
  // neighbouring piece (a state strip's next state, a corner's edge).
  cairo_surface_t* piece = cairo_surface_create_for_rectangle(s, sx, sy, sw, sh);
  cairo_save(cr);
  cairo_rectangle(cr, dx, dy, dw, dh);
  cairo_clip(cr);
  cairo_translate(cr, dx, dy);
  cairo_scale(cr, dw / sw, dh / sh);
  cairo_set_source_surface(cr, piece, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
  cairo_paint_with_alpha(cr, alpha);
  cairo_restore(cr);
  cairo_surface_destroy(piece);
}
}  // namespace

void Canvas::DrawImage(const ImageInfo& image, int frame, const UiRect& src, const UiRect& dst,
                       const UiRect& corner, int alpha) {
  if (frame < 0 || frame >= (int)image.frames.size() || dst.IsEmpty() || src.IsEmpty()) return;
  cairo_surface_t* s = image.frames[frame];
  double a = alpha / 255.0;
  const UiRect& c = corner;
  if (c.left == 0 && c.top == 0 && c.right == 0 && c.bottom == 0) {
    DrawPiece(cr_, s, src.left, src.top, src.GetWidth(), src.GetHeight(), dst.left, dst.top,
              dst.GetWidth(), dst.GetHeight(), a);
    return;
  }
  // Nine slices: corners unscaled, edges stretched one way, the middle both ways.
  double sx[4] = {(double)src.left, (double)src.left + c.left, (double)src.right - c.right, (double)src.right};
  double sy[4] = {(double)src.top, (double)src.top + c.top, (double)src.bottom - c.bottom, (double)src.bottom};
  double dx[4] = {(double)dst.left, (double)dst.left + c.left, (double)dst.right - c.right, (double)dst.right};
  double dy[4] = {(double)dst.top, (double)dst.top + c.top, (double)dst.bottom - c.bottom, (double)dst.bottom};
  for (int row = 0; row < 3; ++row)
    for (int col = 0; col < 3; ++col)
      DrawPiece(cr_, s, sx[col], sy[row], sx[col + 1] - sx[col], sy[row + 1] - sy[row], dx[col],
                dy[row], dx[col + 1] - dx[col], dy[row + 1] - dy[row], a);
}

void Canvas::DrawText(const std::wstring& text, const UiRect& rc, PangoFontDescription* font,
                      UiColor color, uint32_t style, bool underline) {
  if (text.empty() || rc.IsEmpty()) return;
  PangoLayout* layout = MakeLayout(cr_, text, font, rc.GetWidth(), rc.GetHeight(), style);
  if (underline) {
    PangoAttrList* attrs = pango_attr_list_new();
    pango_attr_list_insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
    pango_layout_set_attributes(layout, attrs);
    pango_attr_list_unref(attrs);
  }
  int w = 0, h = 0;
  pango_layout_get_pixel_size(layout, &w, &h);
  double y = rc.top;
  if (style & DT_VCENTER_) y = rc.top + (rc.GetHeight() - h) / 2.0;
  else if (style & DT_BOTTOM_) y = rc.bottom - h;
  cairo_save(cr_);
  cairo_rectangle(cr_, rc.left, rc.top, rc.GetWidth(), rc.GetHeight());
  cairo_clip(cr_);
  SetColor(cr_, color);
  cairo_move_to(cr_, rc.left, std::floor(y));
  pango_cairo_show_layout(cr_, layout);
  cairo_restore(cr_);
  g_object_unref(layout);
}

void Canvas::PushClip(const UiRect& rc) {
  cairo_save(cr_);
  cairo_rectangle(cr_, rc.left, rc.top, rc.GetWidth(), rc.GetHeight());
  cairo_clip(cr_);
}

void Canvas::PushClipRound(const UiRect& rc, UiSize round) {
  cairo_save(cr_);
  RoundPath(cr_, rc.left, rc.top, rc.GetWidth(), rc.GetHeight(), round.cx / 2.0, round.cy / 2.0);
  cairo_clip(cr_);
}

void Canvas::PopClip() { cairo_restore(cr_); }

void Canvas::PushAlpha() { cairo_push_group(cr_); }

void Canvas::PopAlpha(int alpha) {
  cairo_pop_group_to_source(cr_);
  cairo_paint_with_alpha(cr_, alpha / 255.0);
}

UiSize MeasureText(const std::wstring& text, PangoFontDescription* font, int width, uint32_t style) {
  if (text.empty()) return UiSize{0, 0};
  PangoLayout* layout = MakeLayout(MeasureContext(), text, font, width, 0, style & ~DT_END_ELLIPSIS_);
  int w = 0, h = 0;
  pango_layout_get_pixel_size(layout, &w, &h);
  g_object_unref(layout);
  return UiSize{w, h};
}

}  // namespace ui
