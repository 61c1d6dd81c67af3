#include "ui/builder.h"
#include "ui/menu.h"

#include <pugixml.hpp>

#include <algorithm>
#include <sstream>

#include "ui/controls.h"
#include "ui/global_manager.h"
#include "ui/parse_util.h"
#include "ui/rich_edit.h"
#include "ui/window.h"

namespace ui {

namespace {

std::wstring W(const pugi::char_t* s) { return FromUtf8(s ? s : ""); }

const int kMaxIncludeDepth = 16;

}  // namespace

Control* WindowBuilder::CreateKitControl(const std::wstring& n) {
  if (n == L"Control") return new Control();
  if (n == L"Label") return new Label();
  if (n == L"LabelBox") return new LabelBox();
  if (n == L"Button") return new Button();
  if (n == L"ButtonBox") return new ButtonBox();
  if (n == L"Option") return new Option();
  if (n == L"OptionBox") return new OptionBox();
  if (n == L"CheckBox") return new CheckBox();
  if (n == L"CheckBoxBox") return new CheckBoxBox();
  if (n == L"Box") return new Box();
  if (n == L"VBox") return new VBox();
  if (n == L"HBox") return new HBox();
  if (n == L"TileBox") return new TileBox();
  if (n == L"TabBox") return new TabBox();
  if (n == L"ScrollableBox" || n == L"VScrollableBox") return new VScrollableBox();
  if (n == L"HScrollableBox") return new HScrollableBox();
  if (n == L"ListBox" || n == L"VListBox") return new VListBox();
  if (n == L"HListBox") return new HListBox();
  if (n == L"TileListBox") return new TileListBox();
  if (n == L"ListContainerElement") return new ListContainerElement();
  if (n == L"MenuElement") return new nim_comp::CMenuElementUI();
  if (n == L"Combo") return new Combo();
  if (n == L"RichEdit") return new RichEdit();
  if (n == L"Progress") return new Progress();
  return nullptr;
}

bool ParseGlobalXml(const std::string& xml, const std::wstring& source) {
  pugi::xml_document doc;
  pugi::xml_parse_result r = doc.load_buffer(xml.data(), xml.size());
  if (!r) {
    GlobalManager::Log(L"ui: " + source + L" does not parse at offset " + std::to_wstring(r.offset) +
                       L": " + FromUtf8(r.description()));
    return false;
  }
  pugi::xml_node root = doc.first_child();
  for (pugi::xml_node n : root.children()) {
    std::wstring tag = W(n.name());
    if (tag == L"Font") {
      FontInfo f;
      f.id = W(n.attribute("id").value());
      f.name = W(n.attribute("name").value());
      if (f.name.empty()) continue;  // an element without a name creates no font
      std::vector<int> v;
      if (ParseInts(W(n.attribute("size").value()), &v) && v.size() == 1) f.size = v[0];
      f.bold = W(n.attribute("bold").value()) == L"true";
      f.underline = W(n.attribute("underline").value()) == L"true";
      f.italic = W(n.attribute("italic").value()) == L"true";
      f.is_default = W(n.attribute("default").value()) == L"true";
      // "srctype" and "srcid" are read and have no effect.
      std::wstring failto = W(n.attribute("failto").value());
      FailtoFontHook hook = GlobalManager::GetFailtoFontHook();
      if (!failto.empty() && hook && hook(f)) continue;
      GlobalManager::AddFont(f);
    } else if (tag == L"TextColor") {
      GlobalManager::AddTextColor(W(n.attribute("name").value()), W(n.attribute("value").value()));
    } else if (tag == L"Class") {
      std::wstring name = W(n.attribute("name").value());
      std::wstring value = W(n.attribute("value").value());
      if (value.empty()) {
        // Attributes written on the element itself.
        for (pugi::xml_attribute a : n.attributes()) {
          if (std::string(a.name()) == "name") continue;
          value += W(a.name()) + L"=\"" + W(a.value()) + L"\" ";
        }
      }
      GlobalManager::AddClass(name, value);
    }
  }
  return true;
}

Box* WindowBuilder::Create(const std::wstring& skin_path, CreateControlCallback callback, Window* window, Box* into) {
  callback_ = std::move(callback);
  window_ = window;
  error_.clear();
  // A skin names its pictures relative to its skin folder, the first folder of its path below
  // the theme ("qzf\\prompt\\test_tips.xml" -> "qzf"). The window keeps its own skin's folder
  // when a further skin is built into it.
  if (window && window->GetSkinFolderForImages().empty()) {
    std::wstring p = skin_path;
    for (auto& c : p)
      if (c == L'/') c = L'\\';
    size_t sep = p.find(L'\\');
    if (sep != std::wstring::npos && sep > 0) window->SetSkinFolderForImages(p.substr(0, sep));
  }
  auto doc = GlobalManager::GetSkinDocument(skin_path, &error_);
  if (!doc) {
    GlobalManager::Log(error_);
    return nullptr;
  }
  return Build(doc->first_child(), skin_path, window, into);
}

Box* WindowBuilder::CreateFromString(const std::string& xml, CreateControlCallback callback, Window* window, Box* into) {
  callback_ = std::move(callback);
  window_ = window;
  error_.clear();
  pugi::xml_document doc;
  pugi::xml_parse_result r = doc.load_buffer(xml.data(), xml.size());
  if (!r) {
    error_ = L"ui: skin text does not parse at offset " + std::to_wstring(r.offset) + L": " + FromUtf8(r.description());
    GlobalManager::Log(error_);
    return nullptr;
  }
  return Build(doc.first_child(), L"<text>", window, into);
}

Box* WindowBuilder::Build(const pugi::xml_node& root, const std::wstring& source, Window* window, Box* into) {
  if (!root) {
    error_ = L"ui: skin " + source + L" is empty";
    GlobalManager::Log(error_);
    return nullptr;
  }
  pugi::xml_node body = root;
  if (std::string(root.name()) == "Window") {
    if (window) {
      for (pugi::xml_attribute a : root.attributes()) window->SetAttribute(W(a.name()), W(a.value()));
    }
    // Window-local fonts, colours and classes.
    for (pugi::xml_node n : root.children()) {
      std::string tag = n.name();
      if (tag == "Font" || tag == "TextColor" || tag == "Class") {
        pugi::xml_document g;
        pugi::xml_node gr = g.append_child("Global");
        gr.append_copy(n);
        std::ostringstream os;
        g.save(os);
        ParseGlobalXml(os.str(), source);
      }
    }
    body = pugi::xml_node();
    for (pugi::xml_node n : root.children()) {
      std::string tag = n.name();
      if (n.type() == pugi::node_element && tag != "Font" && tag != "TextColor" && tag != "Class") {
        body = n;
        break;
      }
    }
    if (!body) {
      error_ = L"ui: skin " + source + L" has no control below its Window element";
      GlobalManager::Log(error_);
      return nullptr;
    }
  }
  Box* top = into;
  if (!top) {
    Control* c = CreateElement(body, source);
    top = dynamic_cast<Box*>(c);
    if (!top) {
      delete c;
      error_ = L"ui: skin " + source + L": the root element <" + W(body.name()) + L"> is not a box";
      GlobalManager::Log(error_);
      return nullptr;
    }
  } else {
    ApplyAttributes(top, body);
  }
  ParseChildren(body, top, source, 0);
  return top;
}

void WindowBuilder::ApplyAttributes(Control* c, const pugi::xml_node& node) {
  pugi::xml_attribute cls = node.attribute("class");
  if (cls) {
    std::wstring names = W(cls.value());
    for (size_t i = 0, end; i < names.size(); i = end + 1) {
      end = std::min(names.find(L' ', i), names.size());
      if (end > i && GlobalManager::GetClassAttributes(names.substr(i, end - i)).empty())
        GlobalManager::LogOnce(L"ui: unknown class '" + names.substr(i, end - i) + L"'");
    }
    c->SetClass(names);  // the classes' attributes first, then the element's own
  }
  for (pugi::xml_attribute a : node.attributes()) {
    if (std::string(a.name()) == "class") continue;
    c->SetAttribute(W(a.name()), W(a.value()));
  }
}

Control* WindowBuilder::CreateElement(const pugi::xml_node& node, const std::wstring& source) {
  std::wstring tag = W(node.name());
  Control* c = nullptr;
  if (callback_) c = callback_(tag);  // custom classes first (the window's own controls)
  if (!c) c = CreateKitControl(tag);
  if (!c) {
    GlobalManager::LogOnce(L"ui: unknown control class '" + tag + L"' in " + source);
    return nullptr;
  }
  ApplyAttributes(c, node);
  return c;
}

void WindowBuilder::ParseChildren(const pugi::xml_node& node, Box* parent, const std::wstring& source, int depth) {
  for (pugi::xml_node n : node.children()) {
    if (n.type() != pugi::node_element) continue;
    std::wstring tag = W(n.name());
    if (tag == L"Include") {
      std::wstring inc = W(n.attribute("source").value());
      if (depth >= kMaxIncludeDepth) {
        GlobalManager::LogOnce(L"ui: includes nested too deep at " + inc);
        continue;
      }
      std::wstring err;
      auto doc = GlobalManager::GetSkinDocument(inc, &err);
      if (!doc) {
        GlobalManager::Log(err);
        continue;
      }
      pugi::xml_node r = doc->first_child();
      if (std::string(r.name()) == "Window") {
        for (pugi::xml_node k : r.children())
          if (k.type() == pugi::node_element) { r = k; break; }
      }
      // The included root's children join the parent, or the root itself when it is a control.
      Control* c = CreateElement(r, inc);
      if (!c) continue;
      parent->Add(c);
      if (Box* b = dynamic_cast<Box*>(c)) ParseChildren(r, b, inc, depth + 1);
      continue;
    }
    if (tag == L"Font" || tag == L"TextColor" || tag == L"Class") continue;
    Control* c = CreateElement(n, source);
    if (!c) continue;
    parent->Add(c);
    if (Box* b = dynamic_cast<Box*>(c)) {
      if (auto* combo = dynamic_cast<Combo*>(b)) {
        // Items of a combo go to its drop list.
        for (pugi::xml_node item : n.children()) {
          if (item.type() != pugi::node_element) continue;
          Control* ic = CreateElement(item, source);
          if (!ic) continue;
          combo->Add(ic);
          if (Box* ib = dynamic_cast<Box*>(ic)) ParseChildren(item, ib, source, depth);
        }
        continue;
      }
      ParseChildren(n, b, source, depth);
    }
  }
}

}  // namespace ui
