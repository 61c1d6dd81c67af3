#include "base/uifonthelper.h"

#include "ui/global_manager.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <windows.h>

#include <map>
#include <memory>
#include <mutex>

#include "base/logger.h"

namespace {

const wchar_t kFontLog[] = L"font.log";

struct PrivateFonts {
  std::mutex lock;
  FT_Library freetype = nullptr;  // made on first use, kept until the process ends
  // Font files' bytes: FreeType faces read them in place, so they are never freed.
  std::vector<std::unique_ptr<std::vector<unsigned char>>> buffers;
  std::map<std::wstring, std::string> faces;  // face name -> family
};

PrivateFonts& Fonts() {
  static PrivateFonts* fonts = new PrivateFonts;  // outlives every window, never destroyed
  return *fonts;
}

// Reads the whole file into a buffer of its size plus a terminating zero; null when the file
// cannot be opened or read.
std::unique_ptr<std::vector<unsigned char>> ReadFontFile(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  DWORD size = GetFileSize(file, nullptr);
  std::unique_ptr<std::vector<unsigned char>> buffer;
  if (size != INVALID_FILE_SIZE) {
    buffer = std::make_unique<std::vector<unsigned char>>(static_cast<size_t>(size) + 1, 0);
    DWORD read = 0;
    if (!ReadFile(file, buffer->data(), size, &read, nullptr) || read != size) buffer.reset();
  }
  CloseHandle(file);
  return buffer;
}

std::string Utf8(const std::wstring& text) { return win32::WideToUtf8(text); }

}  // namespace

UIFontHelper::UIFontHelper() = default;

UIFontHelper::~UIFontHelper() { Shutdown(); }

bool UIFontHelper::LoadFonts() {
  static const struct {
    const wchar_t* file;
    const wchar_t* face;
  } kFonts[] = {{L"DOZUDOR-Regular.ttf", L"DOZUDOR Regular"}};
  for (const auto& font : kFonts) AddPrivateFont(font.file, font.face);
  // The kit's font creation asks here for every skin Font element with "failto": a loaded
  // private face is registered as its pango description; any other goes the kit's way, by name.
  ui::GlobalManager::SetFailtoFontHook([](const ui::FontInfo& requested) {
    if (!FindPrivateFontFamily(requested.name)) return false;
    PangoFontDescription* desc =
        CreateSkinFontDescription(requested.name, requested.size, requested.bold, requested.italic, true);
    if (!desc) return false;
    char* text = pango_font_description_to_string(desc);
    ui::GlobalManager::AddFontDescription(requested.id, text, requested);
    g_free(text);
    pango_font_description_free(desc);
    return true;
  });
  return !m_list.empty();
}

void UIFontHelper::AddPrivateFont(const std::wstring& fileName, const std::wstring& faceName) {
  const std::wstring path = win32::ModuleFolder() + L"font\\" + fileName;
  KLOG(kFontLog, LOG_LEVEL_INFO) << L"font " << fileName;
  std::unique_ptr<std::vector<unsigned char>> buffer = ReadFontFile(path);
  if (!buffer) return;

  PrivateFonts& fonts = Fonts();
  std::string family;
  {
    std::lock_guard<std::mutex> guard(fonts.lock);
    if (!fonts.freetype && FT_Init_FreeType(&fonts.freetype) != 0) fonts.freetype = nullptr;
    FT_Face face = nullptr;
    bool read = fonts.freetype &&
                FT_New_Memory_Face(fonts.freetype, buffer->data(), static_cast<FT_Long>(buffer->size() - 1), 0,
                                   &face) == 0;
    if (read && face->family_name) family = face->family_name;
    if (face) FT_Done_Face(face);
    const std::string file = win32::MapPath(path);
    if (!read || family.empty() || faceName.empty() ||
        !FcConfigAppFontAddFile(FcConfigGetCurrent(), reinterpret_cast<const FcChar8*>(file.c_str()))) {
      family.clear();
    } else {
      fonts.buffers.push_back(std::move(buffer));
      fonts.faces[faceName] = family;
    }
  }
  if (family.empty()) {
    KLOG(kFontLog, LOG_LEVEL_INFO) << L"font fail";
    return;
  }
  KLOG(kFontLog, LOG_LEVEL_INFO) << L"font succ";
}

void UIFontHelper::Shutdown() { m_list.clear(); }

std::optional<std::string> FindPrivateFontFamily(const std::wstring& faceName) {
  PrivateFonts& fonts = Fonts();
  std::lock_guard<std::mutex> guard(fonts.lock);
  auto it = fonts.faces.find(faceName);
  if (it == fonts.faces.end()) return std::nullopt;
  return it->second;
}

PangoFontDescription* CreatePrivateFontDescription(const std::wstring& faceName, int sizePx) {
  std::optional<std::string> family = FindPrivateFontFamily(faceName);
  if (!family) return nullptr;
  PangoFontDescription* desc = pango_font_description_new();
  pango_font_description_set_family(desc, family->c_str());
  pango_font_description_set_absolute_size(desc, static_cast<double>(sizePx) * PANGO_SCALE);
  pango_font_description_set_weight(desc, PANGO_WEIGHT_NORMAL);
  pango_font_description_set_style(desc, PANGO_STYLE_NORMAL);
  return desc;
}

PangoFontDescription* CreateSkinFontDescription(const std::wstring& faceName, int sizePx, bool bold,
                                                bool italic, bool failto) {
  if (failto) {
    if (PangoFontDescription* desc = CreatePrivateFontDescription(faceName, sizePx)) return desc;
  }
  PangoFontDescription* desc = pango_font_description_new();
  pango_font_description_set_family(desc, Utf8(faceName).c_str());
  pango_font_description_set_absolute_size(desc, static_cast<double>(sizePx) * PANGO_SCALE);
  pango_font_description_set_weight(desc, bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_font_description_set_style(desc, italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  return desc;
}
