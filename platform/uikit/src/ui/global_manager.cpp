#include "ui/global_manager.h"

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <pango/pangocairo.h>
#include <minizip/unzip.h>
#include <pugixml.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include "ui/builder.h"
#include "ui/window.h"
#include "ui/parse_util.h"
#include "win32/crtfile.h"
#include "win32/module.h"
#include "win32/paths.h"

namespace ui {

int MulDiv(int number, int numerator, int denominator) {
  if (denominator == 0) return -1;
  int64_t v = (int64_t)number * numerator;
  // Rounded half away from zero, as Windows' MulDiv.
  int64_t half = std::abs((int64_t)denominator) / 2;
  int64_t r = (v >= 0) == (denominator > 0) ? (v + (v >= 0 ? half : -half)) / denominator
                                             : (v + (v >= 0 ? half : -half)) / denominator;
  return (int)r;
}

namespace {

struct State {
  std::wstring resource_path = L"resources\\themes\\default\\";
  bool adapt_dpi = false;
  int dpi_scale = 100;
  std::string zip;  // the archive's bytes while open
  bool zip_open = false;
  std::map<std::wstring, std::wstring> strings;
  std::map<std::wstring, FontInfo> fonts;
  std::wstring default_font;
  std::map<std::wstring, std::wstring> colors;
  std::map<std::wstring, std::wstring> classes;
  std::map<std::wstring, std::shared_ptr<ImageInfo>> images;
  std::map<std::wstring, std::shared_ptr<pugi::xml_document>> skins;
  FailtoFontHook failto;
  LogSink sink;
  std::set<std::wstring> logged_once;
  std::vector<std::wstring> logged;
  PangoFontDescription* fallback_font = nullptr;
};

State& S() {
  static State* s = new State();
  return *s;
}

std::mutex g_log_mu;

std::wstring Normalize(std::wstring p) {
  for (auto& c : p)
    if (c == L'/') c = L'\\';
  return p;
}

// --- zip in memory through minizip's I/O functions.
struct MemFile {
  const std::string* data;
  long pos;
};
voidpf ZOpen(voidpf opaque, const char*, int) { return new MemFile{static_cast<std::string*>(opaque), 0}; }
uLong ZRead(voidpf, voidpf stream, void* buf, uLong size) {
  auto* f = static_cast<MemFile*>(stream);
  long left = (long)f->data->size() - f->pos;
  uLong n = left < 0 ? 0 : std::min<uLong>(size, (uLong)left);
  memcpy(buf, f->data->data() + f->pos, n);
  f->pos += n;
  return n;
}
uLong ZWrite(voidpf, voidpf, const void*, uLong) { return 0; }
long ZTell(voidpf, voidpf stream) { return static_cast<MemFile*>(stream)->pos; }
long ZSeek(voidpf, voidpf stream, uLong offset, int origin) {
  auto* f = static_cast<MemFile*>(stream);
  long base = origin == ZLIB_FILEFUNC_SEEK_SET ? 0 : origin == ZLIB_FILEFUNC_SEEK_CUR ? f->pos : (long)f->data->size();
  long p = base + (long)offset;
  if (p < 0 || p > (long)f->data->size()) return -1;
  f->pos = p;
  return 0;
}
int ZClose(voidpf, voidpf stream) {
  delete static_cast<MemFile*>(stream);
  return 0;
}
int ZError(voidpf, voidpf) { return 0; }

bool ReadZipEntry(const std::string& zip, const std::string& name, std::string* out) {
  zlib_filefunc_def fns{ZOpen, ZRead, ZWrite, ZTell, ZSeek, ZClose, ZError, (voidpf)&zip};
  unzFile uf = unzOpen2("memory", &fns);
  if (!uf) return false;
  bool ok = false;
  // Entry names compare without regard to case and separator, as Windows paths do.
  if (unzGoToFirstFile(uf) == UNZ_OK) {
    do {
      char fname[1024];
      unz_file_info info;
      if (unzGetCurrentFileInfo(uf, &info, fname, sizeof(fname), nullptr, 0, nullptr, 0) != UNZ_OK) break;
      std::string n = fname;
      for (auto& c : n) c = c == '\\' ? '/' : (char)tolower((unsigned char)c);
      if (n == name) {
        if (unzOpenCurrentFile(uf) != UNZ_OK) break;
        out->resize(info.uncompressed_size);
        int got = info.uncompressed_size ? unzReadCurrentFile(uf, out->data(), (unsigned)info.uncompressed_size) : 0;
        unzCloseCurrentFile(uf);
        ok = got == (int)info.uncompressed_size;
        break;
      }
    } while (unzGoToNextFile(uf) == UNZ_OK);
  }
  unzClose(uf);
  return ok;
}

// The existing file that `path` names when letters may differ in case, as Windows finds it:
// each folder level that does not exist as written is matched against the folder's entries
// without regard to ASCII case. Empty when there is none.
std::string FindPathIgnoringCase(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return path;
  std::string resolved = path[0] == '/' ? "/" : "";
  size_t i = path[0] == '/' ? 1 : 0;
  while (i <= path.size()) {
    size_t e = path.find('/', i);
    if (e == std::string::npos) e = path.size();
    std::string part = path.substr(i, e - i);
    i = e + 1;
    if (part.empty()) continue;
    std::string base = resolved.empty() ? "." : resolved;
    std::string exact = (resolved.empty() || resolved.back() == '/' ? resolved : resolved + "/") + part;
    if (stat(exact.c_str(), &st) == 0) {
      resolved = exact;
      continue;
    }
    DIR* dir = opendir(base.c_str());
    if (!dir) return {};
    std::string found;
    while (dirent* d = readdir(dir)) {
      if (strcasecmp(d->d_name, part.c_str()) == 0) {
        found = d->d_name;
        break;
      }
    }
    closedir(dir);
    if (found.empty()) return {};
    resolved = (resolved.empty() || resolved.back() == '/' ? resolved : resolved + "/") + found;
  }
  return resolved;
}

bool ReadDiskFile(const std::wstring& path, std::string* out) {
  std::string linux_path = path.size() && path[0] == L'/' ? ToUtf8(path) : win32::MapPath(path);
  if (linux_path.empty()) return false;
  std::string found = FindPathIgnoringCase(linux_path);
  if (found.empty()) return false;
  struct stat st;
  if (stat(found.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  FILE* f = fopen(found.c_str(), "rb");
  if (!f) return false;
  out->clear();
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out->append(buf, n);
  fclose(f);
  return true;
}

cairo_surface_t* SurfaceFromPixbuf(GdkPixbuf* pb) {
  int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
  int nch = gdk_pixbuf_get_n_channels(pb), stride = gdk_pixbuf_get_rowstride(pb);
  bool alpha = gdk_pixbuf_get_has_alpha(pb);
  const guchar* px = gdk_pixbuf_read_pixels(pb);
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_surface_flush(s);
  unsigned char* dst = cairo_image_surface_get_data(s);
  int dstride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < h; ++y) {
    const guchar* src = px + y * stride;
    uint32_t* d = reinterpret_cast<uint32_t*>(dst + y * dstride);
    for (int x = 0; x < w; ++x) {
      uint32_t r = src[x * nch], g = src[x * nch + 1], b = src[x * nch + 2];
      uint32_t a = alpha ? src[x * nch + 3] : 255;
      r = r * a / 255; g = g * a / 255; b = b * a / 255;  // premultiplied, as cairo wants
      d[x] = (a << 24) | (r << 16) | (g << 8) | b;
    }
  }
  cairo_surface_mark_dirty(s);
  return s;
}

std::shared_ptr<ImageInfo> DecodeImage(const std::string& bytes, const std::wstring& path) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* err = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, (const guchar*)bytes.data(), bytes.size(), &err) &&
            gdk_pixbuf_loader_close(loader, &err);
  if (err) g_error_free(err);
  if (!ok) {
    if (!err) gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return nullptr;
  }
  auto info = std::make_shared<ImageInfo>();
  info->path = path;
  GdkPixbufAnimation* anim = gdk_pixbuf_loader_get_animation(loader);
  if (anim && !gdk_pixbuf_animation_is_static_image(anim)) {
    // Walk the frames on a virtual time line, one frame per delay. gdk-pixbuf's animation
    // iterator takes its time only as a GTimeVal, which GLib marks deprecated.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GTimeVal t{0, 0};
    GdkPixbufAnimationIter* it = gdk_pixbuf_animation_get_iter(anim, &t);
    for (int i = 0; i < 256; ++i) {
      GdkPixbuf* frame = gdk_pixbuf_animation_iter_get_pixbuf(it);
      int delay = gdk_pixbuf_animation_iter_get_delay_time(it);
      info->frames.push_back(SurfaceFromPixbuf(frame));
      info->delays_ms.push_back(delay);
      // The loader is done, so "the frame being loaded" is the last one.
      if (delay <= 0 || gdk_pixbuf_animation_iter_on_currently_loading_frame(it)) break;
      t.tv_usec += (glong)delay * 1000;
      t.tv_sec += t.tv_usec / G_USEC_PER_SEC;
      t.tv_usec %= G_USEC_PER_SEC;
      gdk_pixbuf_animation_iter_advance(it, &t);
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(it);
  } else {
    GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader);
    if (!pb) {
      g_object_unref(loader);
      return nullptr;
    }
    info->frames.push_back(SurfaceFromPixbuf(pb));
    info->delays_ms.push_back(0);
  }
  info->width = cairo_image_surface_get_width(info->frames[0]);
  info->height = cairo_image_surface_get_height(info->frames[0]);
  g_object_unref(loader);
  return info;
}

PangoFontDescription* MakeDescription(const FontInfo& f) {
  PangoFontDescription* d;
  if (!f.description.empty()) {
    d = pango_font_description_from_string(f.description.c_str());
    if (pango_font_description_get_size(d) == 0)
      pango_font_description_set_absolute_size(d, GlobalManager::ScaleValue(f.size) * PANGO_SCALE);
    return d;
  }
  d = pango_font_description_new();
  std::string family = ToUtf8(f.name);
  // The Windows UI faces of the skins map to the packaged CJK face.
  if (family.empty() || family == "system" || family == "微软雅黑" || family == "Microsoft YaHei" ||
      family == "宋体" || family == "SimSun")
    family = "WenQuanYi Micro Hei,sans-serif";
  pango_font_description_set_family(d, family.c_str());
  pango_font_description_set_absolute_size(d, GlobalManager::ScaleValue(f.size) * PANGO_SCALE);
  pango_font_description_set_weight(d, f.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_font_description_set_style(d, f.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  return d;
}

}  // namespace

void GlobalManager::Startup(const std::wstring& resource_path, bool adapt_dpi) {
  Window::InstallWindowSystem();  // a message box can come before the first window
  State& s = S();
  s.resource_path = Normalize(resource_path);
  if (!s.resource_path.empty() && s.resource_path.back() != L'\\') s.resource_path += L'\\';
  s.adapt_dpi = adapt_dpi;
}

void GlobalManager::Shutdown() {
  State& s = S();
  for (auto& f : s.fonts)
    if (f.second.pango) pango_font_description_free(f.second.pango);
  s.fonts.clear();
  s.default_font.clear();
  if (s.fallback_font) pango_font_description_free(s.fallback_font);
  s.fallback_font = nullptr;
  s.colors.clear();
  s.classes.clear();
  s.images.clear();
  s.skins.clear();
  s.strings.clear();
  CloseResZip();
  // The thread's default font map holds fontconfig's pattern and font-set caches: drop it so
  // they are freed now (the next text drawing makes a fresh one).
  pango_cairo_font_map_set_default(nullptr);
}

const std::wstring& GlobalManager::GetResourcePath() { return S().resource_path; }

std::wstring GlobalManager::GetResourceRoot() {
  const std::wstring& p = S().resource_path;
  size_t i = p.find(L"themes\\");
  return i == std::wstring::npos ? p : p.substr(0, i);
}

bool GlobalManager::LoadGlobalResource() {
  std::string bytes;
  if (!ReadThemeFile(L"global.xml", &bytes)) {
    Log(L"ui: global.xml missing below " + S().resource_path);
    return false;
  }
  return ParseGlobalXml(bytes, S().resource_path + L"global.xml");
}

bool GlobalManager::OpenResZip(const void* data, size_t size, const std::string& password) {
  State& s = S();
  CloseResZip();
  if (!data || size == 0) return false;
  s.zip.assign(static_cast<const char*>(data), size);
  zlib_filefunc_def fns{ZOpen, ZRead, ZWrite, ZTell, ZSeek, ZClose, ZError, (voidpf)&s.zip};
  unzFile uf = unzOpen2("memory", &fns);
  if (!uf) {
    s.zip.clear();
    return false;
  }
  unzClose(uf);
  s.zip_open = true;
  s.skins.clear();
  s.images.clear();
  return true;
}

void GlobalManager::CloseResZip() {
  S().zip.clear();
  S().zip_open = false;
}

bool GlobalManager::IsUseZip() { return S().zip_open; }

bool GlobalManager::ReadResource(const std::wstring& path_in, std::string* bytes) {
  std::wstring path = Normalize(path_in);
  bool absolute = (path.size() > 1 && path[1] == L':') || (!path.empty() && path[0] == L'/');
  if (absolute) return ReadDiskFile(path_in, bytes);
  std::wstring root = GetResourceRoot();  // "resources\"
  std::wstring rel = path;
  if (rel.rfind(root, 0) == 0) rel = rel.substr(root.size());
  if (S().zip_open) {
    std::string name = "resources/" + ToUtf8(rel);
    for (auto& c : name) c = c == '\\' ? '/' : (char)tolower((unsigned char)c);
    if (ReadZipEntry(S().zip, name, bytes)) return true;
  }
  return ReadDiskFile(root + rel, bytes);
}

bool GlobalManager::ReadThemeFile(const std::wstring& relative, std::string* bytes) {
  std::wstring rel = Normalize(relative);
  std::wstring root = GetResourceRoot();
  std::wstring theme = S().resource_path.substr(root.size());
  return ReadResource(theme + rel, bytes);
}

void GlobalManager::LoadStringTable(const std::string& bytes) {
  State& s = S();
  s.strings.clear();
  std::string text = bytes;
  if (text.size() >= 3 && (unsigned char)text[0] == 0xEF && (unsigned char)text[1] == 0xBB) text = text.substr(3);
  size_t i = 0;
  while (i < text.size()) {
    size_t e = text.find('\n', i);
    if (e == std::string::npos) e = text.size();
    std::string line = text.substr(i, e - i);
    i = e + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty() || line[0] == ';' || line[0] == '#' || line[0] == '[') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    while (!k.empty() && k.back() == ' ') k.pop_back();
    size_t a = v.find_first_not_of(' ');
    v = a == std::string::npos ? "" : v.substr(a);
    // "\n" in a value is a line break.
    std::string out;
    for (size_t j = 0; j < v.size(); ++j) {
      if (v[j] == '\\' && j + 1 < v.size() && v[j + 1] == 'n') { out += '\n'; ++j; }
      else out += v[j];
    }
    s.strings[FromUtf8(k)] = FromUtf8(out);
  }
}

bool GlobalManager::LoadStringTableFile(const std::wstring& path) {
  std::string bytes;
  if (!ReadResource(path, &bytes)) return false;
  LoadStringTable(bytes);
  return true;
}

std::wstring GlobalManager::GetString(const std::wstring& id) {
  auto it = S().strings.find(id);
  return it == S().strings.end() ? std::wstring() : it->second;
}

void GlobalManager::AddFont(const FontInfo& font) {
  State& s = S();
  FontInfo f = font;
  auto it = s.fonts.find(f.id);
  if (it != s.fonts.end() && it->second.pango) pango_font_description_free(it->second.pango);
  f.pango = MakeDescription(f);
  s.fonts[f.id] = f;
  if (f.is_default || s.default_font.empty()) s.default_font = f.id;
}

void GlobalManager::AddFontDescription(const std::wstring& id, const std::string& desc, const FontInfo& flags) {
  FontInfo f = flags;
  f.id = id;
  f.description = desc;
  AddFont(f);
}

void GlobalManager::SetFailtoFontHook(FailtoFontHook hook) { S().failto = std::move(hook); }
FailtoFontHook GlobalManager::GetFailtoFontHook() { return S().failto; }

const FontInfo* GlobalManager::GetFont(const std::wstring& id) {
  State& s = S();
  auto it = s.fonts.find(id.empty() ? s.default_font : id);
  if (it == s.fonts.end()) it = s.fonts.find(s.default_font);
  return it == s.fonts.end() ? nullptr : &it->second;
}

PangoFontDescription* GlobalManager::GetPangoFont(const std::wstring& id) {
  if (const FontInfo* f = GetFont(id)) return f->pango;
  State& s = S();
  if (!s.fallback_font) {
    FontInfo f;
    f.size = 12;
    s.fallback_font = MakeDescription(f);
  }
  return s.fallback_font;
}

void GlobalManager::AddTextColor(const std::wstring& name, const std::wstring& value) { S().colors[name] = value; }

std::wstring GlobalManager::GetTextColorText(const std::wstring& name) {
  auto it = S().colors.find(name);
  return it == S().colors.end() ? std::wstring() : it->second;
}

UiColor GlobalManager::GetColor(const std::wstring& name) {
  bool ok = false;
  std::wstring text = name;
  if (!name.empty() && name[0] != L'#') {
    auto it = S().colors.find(name);
    if (it != S().colors.end()) text = it->second;
  }
  UiColor c = ParseColorText(text, &ok);
  if (!ok) {
    LogOnce(L"ui: unknown colour '" + name + L"'");
    return 0;
  }
  return c;
}

void GlobalManager::AddClass(const std::wstring& name, const std::wstring& attributes) { S().classes[name] = attributes; }

std::wstring GlobalManager::GetClassAttributes(const std::wstring& name) {
  auto it = S().classes.find(name);
  return it == S().classes.end() ? std::wstring() : it->second;
}

void GlobalManager::RemoveAllClasses() { S().classes.clear(); }

std::shared_ptr<ImageInfo> GlobalManager::GetImage(const std::wstring& file, const std::wstring& folder) {
  State& s = S();
  std::wstring name = Normalize(file);
  std::wstring dir = Normalize(folder);
  while (!dir.empty() && dir.back() == L'\\') dir.pop_back();
  // One picture name means different files in different skin folders: the cache keys on both.
  std::wstring key = dir + L"|" + name;
  auto it = s.images.find(key);
  if (it != s.images.end()) return it->second;
  std::string bytes;
  std::shared_ptr<ImageInfo> info;
  // Relative to the skin's own folder ("qzf\prompt_icon\x.png"), then to the theme folder, then
  // to the resources root; letter case is not significant in the archive nor on disk.
  bool found = (!dir.empty() && ReadThemeFile(dir + L"\\" + name, &bytes)) || ReadThemeFile(name, &bytes) ||
               ReadResource(name, &bytes);
  if (found) info = DecodeImage(bytes, name);
  if (!info) LogOnce(L"ui: picture missing or unreadable: " + file);
  s.images[key] = info;
  return info;
}

std::shared_ptr<pugi::xml_document> GlobalManager::GetSkinDocument(const std::wstring& path, std::wstring* error) {
  State& s = S();
  std::wstring key = Normalize(path);
  auto it = s.skins.find(key);
  if (it != s.skins.end()) return it->second;
  std::string bytes;
  if (!ReadThemeFile(key, &bytes)) {
    if (error) *error = L"ui: skin missing: " + S().resource_path + key;
    return nullptr;
  }
  auto doc = std::make_shared<pugi::xml_document>();
  pugi::xml_parse_result r = doc->load_buffer(bytes.data(), bytes.size());
  if (!r) {
    // Line and column of the fault.
    int line = 1, col = 1;
    for (ptrdiff_t i = 0; i < r.offset && i < (ptrdiff_t)bytes.size(); ++i) {
      if (bytes[i] == '\n') { ++line; col = 1; }
      else ++col;
    }
    if (error)
      *error = L"ui: skin " + S().resource_path + key + L" does not parse at line " + std::to_wstring(line) +
               L", column " + std::to_wstring(col) + L": " + FromUtf8(r.description());
    return nullptr;
  }
  s.skins[key] = doc;
  return doc;
}

void GlobalManager::SetDpiScale(int percent) { S().dpi_scale = percent > 0 ? percent : 100; }
int GlobalManager::GetDpiScale() { return S().dpi_scale; }
bool GlobalManager::IsAdaptDpi() { return S().adapt_dpi; }
void GlobalManager::SetAdaptDpi(bool adapt) { S().adapt_dpi = adapt; }

int GlobalManager::ScaleValue(int value) {
  if (!S().adapt_dpi || S().dpi_scale == 100) return value;
  return MulDiv(value, S().dpi_scale, 100);
}

void GlobalManager::ScaleRect(UiRect& rc) {
  rc.left = ScaleValue(rc.left);
  rc.top = ScaleValue(rc.top);
  rc.right = ScaleValue(rc.right);
  rc.bottom = ScaleValue(rc.bottom);
}

void GlobalManager::SetLogSink(LogSink sink) {
  std::lock_guard<std::mutex> lock(g_log_mu);
  S().sink = std::move(sink);
}

void GlobalManager::Log(const std::wstring& line) {
  LogSink sink;
  {
    std::lock_guard<std::mutex> lock(g_log_mu);
    S().logged.push_back(line);
    sink = S().sink;
  }
  if (sink) sink(line);
  else fprintf(stderr, "%s\n", ToUtf8(line).c_str());
}

void GlobalManager::LogOnce(const std::wstring& line) {
  {
    std::lock_guard<std::mutex> lock(g_log_mu);
    if (!S().logged_once.insert(line).second) return;
  }
  Log(line);
}

std::vector<std::wstring> GlobalManager::LoggedLines() {
  std::lock_guard<std::mutex> lock(g_log_mu);
  return S().logged;
}

}  // namespace ui
