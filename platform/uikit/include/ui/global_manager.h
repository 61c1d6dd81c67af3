// GlobalManager: the process-wide resources of the kit, used on the UI thread.
//
// Skins and pictures are read from the skin archive when one is open (a zip in memory whose
// entries begin "resources/"), else from the folder "resources\" beside the executable. The
// global styles (global.xml: fonts, colours, classes), the string table, the picture cache and
// the parsed-skin cache live here, with the display scale.
//
// Faults in resources never stop a window: a bad value or a missing picture is logged once (the
// kit's log sink) and the rest is drawn. A skin that is missing or does not parse makes the
// window's creation fail with a log line naming the file and the position.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include "ui/render.h"

namespace pugi { class xml_document; }

namespace ui {

struct FontInfo {
  std::wstring id, name;
  int size = 12;  // pixels at 100 %
  bool bold = false, underline = false, italic = false, is_default = false;
  std::string description;  // a pango description that replaces name/size (private faces)
  PangoFontDescription* pango = nullptr;
};

// A skin Font element with a "failto" attribute goes to this hook first (the client's private
// faces); it returns true when it registered the font itself (AddFontDescription).
typedef std::function<bool(const FontInfo& requested)> FailtoFontHook;

typedef std::function<void(const std::wstring& line)> LogSink;

class GlobalManager {
 public:
  // --- start-up and shutdown
  // `resource_path` e.g. L"resources\\themes\\default\\" (a trailing backslash is added).
  static void Startup(const std::wstring& resource_path, bool adapt_dpi = false);
  static void Shutdown();  // frees fonts, pictures, caches, the string table and the archive
  static const std::wstring& GetResourcePath();
  // The root of the resources ("resources\"): the part of the resource path before "themes".
  static std::wstring GetResourceRoot();
  static bool LoadGlobalResource();  // global.xml of the theme folder

  // --- skin archive ("resources/..." entries); null data closes it
  static bool OpenResZip(const void* data, size_t size, const std::string& password);
  static void CloseResZip();
  static bool IsUseZip();
  // Reads a resource by its path below the resources root ("themes\default\qzf\x.xml",
  // "lang\zh_CN\gdstrings.ini") or an absolute Windows/Linux path; false when missing.
  static bool ReadResource(const std::wstring& path, std::string* bytes);
  // The theme-relative file (below the resource path), as ReadResource.
  static bool ReadThemeFile(const std::wstring& relative, std::string* bytes);

  // --- string table (gdstrings.ini: key=value lines, [sections] ignored, ";" comments)
  static void LoadStringTable(const std::string& bytes);
  static bool LoadStringTableFile(const std::wstring& path);
  static std::wstring GetString(const std::wstring& id);

  // --- global styles
  static void AddFont(const FontInfo& font);
  static void AddFontDescription(const std::wstring& id, const std::string& pango_description,
                                 const FontInfo& flags);
  static void SetFailtoFontHook(FailtoFontHook hook);
  static FailtoFontHook GetFailtoFontHook();
  static const FontInfo* GetFont(const std::wstring& id);  // unknown or empty: the default
  static PangoFontDescription* GetPangoFont(const std::wstring& id);
  static void AddTextColor(const std::wstring& name, const std::wstring& value);
  static std::wstring GetTextColorText(const std::wstring& name);
  // A colour name of global.xml or "#AARRGGBB" / "#RRGGBB"; 0 (logged once) when unknown.
  static UiColor GetColor(const std::wstring& name_or_value);
  static void AddClass(const std::wstring& name, const std::wstring& attributes);
  static std::wstring GetClassAttributes(const std::wstring& name);
  static void RemoveAllClasses();

  // --- pictures (cached by path; missing ones logged once and cached as missing)
  static std::shared_ptr<ImageInfo> GetImage(const std::wstring& file, const std::wstring& folder);

  // --- parsed skins (cached by path)
  static std::shared_ptr<pugi::xml_document> GetSkinDocument(const std::wstring& path,
                                                              std::wstring* error);

  // --- display scale (percent). SetProcessDPIAware makes the kit read the display's scale;
  // skins are scaled only when adaptation is on.
  static void SetDpiScale(int percent);
  static int GetDpiScale();
  static bool IsAdaptDpi();
  static void SetAdaptDpi(bool adapt);
  static int ScaleValue(int value);  // MulDiv(value, scale, 100) when adapting, else value
  static void ScaleRect(UiRect& rc);

  // --- log
  static void SetLogSink(LogSink sink);
  static void Log(const std::wstring& line);
  static void LogOnce(const std::wstring& line);  // the same text is written once per process
  static std::vector<std::wstring> LoggedLines();   // for tests
};

int MulDiv(int number, int numerator, int denominator);  // rounded as Windows does

}  // namespace ui
