// WindowBuilder: skins (XML) to control trees.
//
// A skin has a Window element (its attributes go to the window: size, caption, sizebox,
// roundcorner, shadowattached, mininfo, maxinfo, ...) or a bare control element as its root.
// Elements: Include (source= another skin, inserted in place), Font, TextColor, Class (only in
// global.xml), and controls by class name; names the kit does not know go to the create-control
// callback (custom controls) and are logged and skipped when it gives none. An element's
// "class" attribute applies the global class's attributes first, then the element's own.
#pragma once
#include <functional>
#include <string>
#include "ui/box.h"

namespace pugi { class xml_node; }

namespace ui {

typedef std::function<Control*(const std::wstring& class_name)> CreateControlCallback;

class WindowBuilder {
 public:
  // Builds from a skin path below the theme folder (e.g. L"qzf\\mainframe.xml"). `window`
  // receives the Window attributes (may be null). Returns the root (owned by the caller), or
  // null with a log line naming the file and position when the skin is missing or bad.
  Box* Create(const std::wstring& skin_path, CreateControlCallback callback = nullptr,
              Window* window = nullptr, Box* into = nullptr);
  // The same from text (tests and generated skins).
  Box* CreateFromString(const std::string& xml, CreateControlCallback callback = nullptr,
                        Window* window = nullptr, Box* into = nullptr);
  // A control of a kit class name, or null.
  static Control* CreateKitControl(const std::wstring& class_name);
  const std::wstring& last_error() const { return error_; }

 private:
  Box* Build(const pugi::xml_node& root, const std::wstring& source, Window* window, Box* into);
  void ParseChildren(const pugi::xml_node& node, Box* parent, const std::wstring& source,
                     int depth);
  Control* CreateElement(const pugi::xml_node& node, const std::wstring& source);
  void ApplyAttributes(Control* c, const pugi::xml_node& node);
  CreateControlCallback callback_;
  Window* window_ = nullptr;
  std::wstring error_;
};

// Parses the global styles (Font, TextColor, Class) of a global.xml text.
bool ParseGlobalXml(const std::string& xml, const std::wstring& source);

}  // namespace ui
