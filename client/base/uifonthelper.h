// Private fonts: font files shipped in "font\" beside the executable, used by skin fonts whose
// face is such a private face, without installing them on the machine.
//
// At start-up the entry function makes one UIFontHelper and calls LoadFonts, which loads
// "font\DOZUDOR-Regular.ttf" as the face "DOZUDOR Regular": the file's bytes are kept for the
// life of the process, FreeType reads the file's first family ("font fail" in "font.log" when
// it refuses the bytes), the file becomes an application font of the process's current
// fontconfig configuration (FcConfigAppFontAddFile), and the private face table maps the face
// name to that family. The UI kit's font creation then asks CreateSkinFontDescription for every
// skin Font element: one with a non-empty "failto" whose face is in the table is drawn in that
// family at the skin's pixel size, regular; every other font goes by its face name, which
// fontconfig substitutes when no such face is installed.
//
//   UIFontHelper fonts;
//   fonts.LoadFonts();
//   PangoFontDescription* d = CreateSkinFontDescription(L"DOZUDOR Regular", 40, false, false, true);
//   ...  pango_font_description_free(d);
//
// Fonts are loaded before the first pango font map is made (the entry function does so before
// the UI thread starts): a font map reads fontconfig's font list when it is made.
//
// Thread-safety: meant for the UI thread; the table is guarded, so a font created on another
// thread is safe too.
#pragma once

#include <pango/pango.h>

#include <optional>
#include <string>
#include <vector>

class UIFontHelper {
 public:
  UIFontHelper();   // an empty list; made by the entry function
  ~UIFontHelper();  // Shutdown
  UIFontHelper(const UIFontHelper&) = delete;
  UIFontHelper& operator=(const UIFontHelper&) = delete;

  // Loads the client's private fonts (AddPrivateFont in table order). Returns whether the
  // helper's list is non-empty, which it never is; the caller ignores the result.
  bool LoadFonts();
  // Loads "font\<fileName>" beside the executable as the private face faceName (replacing an
  // earlier family of that name). Logs "font <fileName>", then "font succ" or "font fail"
  // (level 0, "font.log"); a missing or unreadable file stops silently after the first line.
  static void AddPrivateFont(const std::wstring& fileName, const std::wstring& faceName);
  // Frees the helper's list. Fonts, their buffers and the face table stay until the process
  // ends: windows may still draw with them.
  void Shutdown();

 private:
  std::vector<std::wstring> m_list;  // stays empty: loaded fonts live in the process-wide table
};

// The family registered for a private face (exact name), or nothing.
std::optional<std::string> FindPrivateFontFamily(const std::wstring& faceName);

// The pango description of a private face at sizePx pixels (absolute, not scaled for the
// screen), regular weight and style; null when the face is not loaded. Caller frees.
PangoFontDescription* CreatePrivateFontDescription(const std::wstring& faceName, int sizePx);

// The kit's font creation for a skin Font element: with failto and a loaded private face, the
// private description (bold and italic are not applied); otherwise the face by name at sizePx
// pixels with bold and italic. Underline is an attribute of the kit's text, not of the font.
// Caller frees.
PangoFontDescription* CreateSkinFontDescription(const std::wstring& faceName, int sizePx, bool bold,
                                                bool italic, bool failto);
