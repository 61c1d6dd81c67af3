// Consistency of the skin archive: every skin parses, and every picture, font, colour, class,
// included skin and string id it names exists, with pictures large enough for the rectangles
// cut from them. Used on the real archive and on small broken archives that prove each check.
#pragma once
#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace skincheck {

using Archive = std::map<std::string, std::string>;  // entry name -> bytes

inline const std::string kTheme = "resources/themes/default/";

struct Size {
  int w = 0;
  int h = 0;
};

// Width and height from a PNG or GIF header; nothing for other bytes.
inline std::optional<Size> PictureSize(const std::string& b) {
  auto u8 = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(b[i])); };
  if (b.size() >= 24 && b.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) {
    return Size{static_cast<int>(u8(16) << 24 | u8(17) << 16 | u8(18) << 8 | u8(19)),
                static_cast<int>(u8(20) << 24 | u8(21) << 16 | u8(22) << 8 | u8(23))};
  }
  if (b.size() >= 10 && (b.compare(0, 6, "GIF89a") == 0 || b.compare(0, 6, "GIF87a") == 0)) {
    return Size{static_cast<int>(u8(6) | u8(7) << 8), static_cast<int>(u8(8) | u8(9) << 8)};
  }
  return std::nullopt;
}

inline std::vector<int> Numbers(const std::string& text) {
  std::vector<int> out;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    try {
      out.push_back(std::stoi(part));
    } catch (...) {
      return {};
    }
  }
  return out;
}

inline std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The pairs of an image text "file='a.png' source='0,0,26,26' corner='4,4,4,4'" (blanks before
// and after "=" allowed); a text without "file" is a bare file name.
inline std::map<std::string, std::string> ImageText(const std::string& value) {
  std::map<std::string, std::string> out;
  static const std::regex pair(R"((\w+)\s*=\s*'([^']*)')");
  for (std::sregex_iterator it(value.begin(), value.end(), pair), end; it != end; ++it) {
    out[(*it)[1]] = (*it)[2];
  }
  if (out.find("file") == out.end()) out["file"] = value;
  return out;
}

// Attributes of a class value: name="value" pairs.
inline std::vector<std::pair<std::string, std::string>> ClassAttributes(const std::string& value) {
  std::vector<std::pair<std::string, std::string>> out;
  static const std::regex pair(R"re((\w+)\s*=\s*"([^"]*)")re");
  for (std::sregex_iterator it(value.begin(), value.end(), pair), end; it != end; ++it) {
    out.emplace_back((*it)[1], (*it)[2]);
  }
  return out;
}

struct Globals {
  std::set<std::string> fonts, colors, classes;
};

class Checker {
 public:
  explicit Checker(const Archive& archive) : archive_(archive) { ReadGlobals(); ReadStrings(); }

  // Every problem found, one line each ("<entry>: <what>"); empty when the archive is sound.
  std::vector<std::string> Check() {
    for (const auto& [name, bytes] : archive_) {
      if (name.rfind("resources/", 0) != 0) Problem(name, "entry outside resources/");
      if (Lower(name).size() > 4 && Lower(name).substr(Lower(name).size() - 4) == ".svg")
        Problem(name, "SVG source in the archive");
      if (name.size() > 4 && name.substr(name.size() - 4) == ".xml") CheckSkin(name, bytes);
    }
    return problems_;
  }

  const Globals& globals() const { return globals_; }

 private:
  void Problem(const std::string& entry, const std::string& what) { problems_.push_back(entry + ": " + what); }

  void ReadGlobals() {
    auto it = archive_.find(kTheme + "global.xml");
    if (it == archive_.end()) {
      Problem(kTheme + "global.xml", "missing");
      return;
    }
    pugi::xml_document doc;
    if (!doc.load_buffer(it->second.data(), it->second.size())) return;  // reported by CheckSkin
    for (auto n : doc.child("Global").children()) {
      std::string tag = n.name();
      if (tag == "Font") globals_.fonts.insert(n.attribute("id").value());
      if (tag == "TextColor") globals_.colors.insert(n.attribute("name").value());
      if (tag == "Class") globals_.classes.insert(n.attribute("name").value());
    }
  }

  void ReadStrings() {
    auto it = archive_.find("resources/lang/zh_CN/gdstrings.ini");
    if (it == archive_.end()) return;
    std::stringstream in(it->second);
    std::string line;
    while (std::getline(in, line)) {
      auto eq = line.find('=');
      if (eq == std::string::npos || line.empty() || line[0] == ';') continue;
      std::string key = line.substr(0, eq);
      key.erase(key.find_last_not_of(" \t") + 1);
      key.erase(0, key.find_first_not_of(" \t\xef\xbb\xbf"));
      strings_.insert(key);
    }
  }

  // The skin folder of an entry below the theme ("qzf", "toast", "menu"), or "".
  static std::string SkinFolder(const std::string& entry) {
    if (entry.rfind(kTheme, 0) != 0) return "";
    std::string rest = entry.substr(kTheme.size());
    auto slash = rest.find('/');
    return slash == std::string::npos ? "" : rest.substr(0, slash + 1);
  }

  const std::string* Find(const std::string& skin, const std::string& file, std::string* found) const {
    for (const std::string& candidate : {kTheme + SkinFolder(skin) + file, kTheme + file}) {
      auto it = archive_.find(candidate);
      if (it != archive_.end()) {
        if (found) *found = candidate;
        return &it->second;
      }
    }
    return nullptr;
  }

  void CheckPicture(const std::string& skin, const std::string& where, const std::string& value,
                    std::optional<Size> need_frames = std::nullopt) {
    auto parts = ImageText(value);
    const std::string& file = parts["file"];
    if (file.empty()) return;
    std::string entry;
    const std::string* bytes = Find(skin, file, &entry);
    if (!bytes) {
      Problem(skin, where + " names the missing picture " + file);
      return;
    }
    auto size = PictureSize(*bytes);
    if (!size) {
      Problem(skin, where + ": " + entry + " is not a PNG or GIF picture");
      return;
    }
    if (parts.count("source")) {
      auto r = Numbers(parts["source"]);
      if (r.size() != 4 || r[0] < 0 || r[1] < 0 || r[0] >= r[2] || r[1] >= r[3] || r[2] > size->w || r[3] > size->h) {
        Problem(skin, where + ": source " + parts["source"] + " does not fit " + entry + " (" +
                          std::to_string(size->w) + "x" + std::to_string(size->h) + ")");
      }
    }
    if (parts.count("corner")) {
      auto c = Numbers(parts["corner"]);
      if (c.size() != 4 || c[0] + c[2] > size->w || c[1] + c[3] > size->h) {
        Problem(skin, where + ": corner " + parts["corner"] + " does not fit " + entry);
      }
    }
    if (need_frames && (size->w < need_frames->w || size->h < need_frames->h)) {
      Problem(skin, where + ": " + entry + " is smaller than its frames need");
    }
  }

  void CheckAttribute(const std::string& skin, const std::string& element, const std::string& name,
                      const std::string& value) {
    const std::string where = "<" + element + " " + name + ">";
    const std::string lname = Lower(name);
    if (lname == "animaimage") return;  // checked with its frame size below
    if (lname.find("image") != std::string::npos) {
      CheckPicture(skin, where, value);
    } else if (lname == "font") {
      if (!globals_.fonts.count(value)) Problem(skin, where + " names the unknown font " + value);
    } else if (lname.size() >= 5 && lname.substr(lname.size() - 5) == "color") {
      static const std::regex literal("#[0-9A-Fa-f]{8}");
      if (!std::regex_match(value, literal) && !globals_.colors.count(value))
        Problem(skin, where + " names the unknown colour " + value);
    } else if (lname == "class" && element != "Class") {
      std::stringstream in(value);
      std::string word;
      while (in >> word) {
        if (!globals_.classes.count(word)) Problem(skin, where + " names the unknown class " + word);
      }
    } else if (lname == "textid") {
      if (!strings_.count(value)) Problem(skin, where + " names the unknown string " + value);
    }
  }

  void CheckSkin(const std::string& skin, const std::string& bytes) {
    pugi::xml_document doc;
    pugi::xml_parse_result parsed = doc.load_buffer(bytes.data(), bytes.size());
    if (!parsed) {
      Problem(skin, std::string("does not parse: ") + parsed.description() + " at offset " +
                        std::to_string(parsed.offset));
      return;
    }
    std::string root = doc.document_element().name();
    if (root != "Window" && root != "Global") Problem(skin, "root element is " + root);
    std::vector<pugi::xml_node> stack{doc.document_element()};
    while (!stack.empty()) {
      pugi::xml_node n = stack.back();
      stack.pop_back();
      std::string tag = n.name();
      for (auto a : n.attributes()) CheckAttribute(skin, tag, a.name(), a.value());
      if (tag == "Class") {
        for (const auto& [k, v] : ClassAttributes(n.attribute("value").value())) {
          CheckAttribute(skin, "Class " + std::string(n.attribute("name").value()), k, v);
        }
      }
      if (tag == "Include" && !Find(skin, n.attribute("source").value(), nullptr)) {
        Problem(skin, std::string("includes the missing skin ") + n.attribute("source").value());
      }
      if (n.attribute("animaimage")) {
        // AnimaButton: frames of animasize "w,h,count" side by side.
        auto s = Numbers(n.attribute("animasize").value());
        std::optional<Size> need;
        if (s.size() == 3) need = Size{s[0] * s[2], s[1]};
        CheckPicture(skin, "<" + tag + " animaimage>", n.attribute("animaimage").value(), need);
      }
      for (auto c : n.children()) {
        if (c.type() == pugi::node_element) stack.push_back(c);
      }
    }
  }

  const Archive& archive_;
  Globals globals_;
  std::set<std::string> strings_;
  std::vector<std::string> problems_;
};

}  // namespace skincheck
