// The skin archive as the client reads it: the program's resource "THEME" 110, a zip whose
// entries begin "resources/". Every skin parses and names only pictures, fonts, colours,
// classes and strings that exist; the global styles follow their naming rules; the windows'
// skins have the sizes and controls their code looks for.
#include <windows.h>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <regex>
#include <sstream>

#include "memory_zip.h"
#include "skin_checker.h"

namespace {

using skincheck::Archive;
using skincheck::kTheme;

const Archive& LinkedArchive() {
  static const Archive archive = [] {
    HRSRC res = FindResourceW(nullptr, MAKEINTRESOURCEW(110), L"THEME");
    if (!res) return Archive{};
    const void* bytes = LockResource(LoadResource(nullptr, res));
    return testzip::ReadAll(bytes, SizeofResource(nullptr, res));
  }();
  return archive;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(SkinArchive, HoldsTheThemeSkinsAndStringTables) {
  const Archive& archive = LinkedArchive();
  ASSERT_FALSE(archive.empty()) << "resource THEME 110 missing or not a zip";
  for (const std::string& entry :
       {kTheme + "global.xml", kTheme + "qzf/mainframe/mainframe.xml", kTheme + "qzf/prompt/test_tips.xml",
        kTheme + "toast/toast.xml", kTheme + "toast/advertise_wnd.xml", kTheme + "toast/advwnd.xml",
        kTheme + "menu/tray_menu.xml", std::string("resources/lang/zh_CN/gdstrings.ini"),
        std::string("resources/lang/en_US/gdstrings.ini"), kTheme + "qzf/mainframe_icon/recharge.gif"}) {
    EXPECT_TRUE(archive.count(entry)) << entry;
  }
  EXPECT_FALSE(archive.count("resources/README.md"));
}

TEST(SkinArchive, EverySkinNamesOnlyWhatExists) {
  const Archive& archive = LinkedArchive();
  ASSERT_FALSE(archive.empty());
  skincheck::Checker checker(archive);
  std::vector<std::string> problems = checker.Check();
  EXPECT_TRUE(problems.empty()) << Joined(problems);
}

// Each check of the checker finds its fault in a small archive beside the real global styles.
TEST(SkinArchive, CheckerFindsEachKindOfFault) {
  const Archive& real = LinkedArchive();
  ASSERT_TRUE(real.count(kTheme + "global.xml"));
  std::string strip;  // a real 104 x 26 strip
  ASSERT_TRUE(real.count(kTheme + "qzf/mainframe_icon/minbtn.png"));
  strip = real.at(kTheme + "qzf/mainframe_icon/minbtn.png");
  struct Case {
    const char* what;
    std::string skin;
    std::string expected;  // part of the one problem line
  };
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  const Case cases[] = {
      {"sound skin", head + "<Window size=\"10,10\"><Button font=\"system_12\" bkcolor=\"white10\" "
                     "normalimage=\"file='mainframe_icon/minbtn.png' source='78,0,104,26'\"/></Window>", ""},
      {"bad XML", head + "<Window><Box></Window>", "does not parse"},
      {"missing picture", head + "<Window><Button normalimage=\"mainframe_icon/nothing.png\"/></Window>",
       "missing picture mainframe_icon/nothing.png"},
      {"source beyond the strip", head + "<Window><Button hotimage=\"file = 'mainframe_icon/minbtn.png' "
                                  "source = '78,0,105,26'\"/></Window>", "does not fit"},
      {"corner wider than the picture", head + "<Window><Box bkimage=\"file='mainframe_icon/minbtn.png' "
                                        "corner='60,4,60,4'\"/></Window>", "corner 60,4,60,4"},
      {"unknown font", head + "<Window><Label font=\"system_99\"/></Window>", "unknown font system_99"},
      {"unknown colour", head + "<Window><Label normaltextcolor=\"my_colour\"/></Window>", "unknown colour my_colour"},
      {"unknown class", head + "<Window><ListContainerElement class=\"listitem nosuch\"/></Window>",
       "unknown class nosuch"},
      {"missing include", head + "<Window><Include source=\"prompt/none.xml\"/></Window>", "missing skin prompt/none.xml"},
      {"unknown string", head + "<Window><Label textid=\"STRID_NONE\"/></Window>", "unknown string STRID_NONE"},
      {"frames wider than the sprite", head + "<Window><AnimaButton animaimage=\"mainframe_icon/minbtn.png\" "
                                       "animasize=\"26,26,5\"/></Window>", "smaller than its frames"},
  };
  for (const auto& c : cases) {
    Archive archive;
    archive[kTheme + "global.xml"] = real.at(kTheme + "global.xml");
    archive["resources/lang/zh_CN/gdstrings.ini"] = real.at("resources/lang/zh_CN/gdstrings.ini");
    archive[kTheme + "qzf/mainframe_icon/minbtn.png"] = strip;
    archive[kTheme + "qzf/test/skin.xml"] = c.skin;
    std::vector<std::string> problems = skincheck::Checker(archive).Check();
    if (c.expected.empty()) {
      EXPECT_TRUE(problems.empty()) << c.what << "\n" << Joined(problems);
    } else {
      ASSERT_EQ(problems.size(), 1u) << c.what << "\n" << Joined(problems);
      EXPECT_NE(problems[0].find(c.expected), std::string::npos) << c.what << ": " << problems[0];
      EXPECT_EQ(problems[0].rfind(kTheme + "qzf/test/skin.xml: ", 0), 0u) << problems[0];
    }
  }
}

TEST(SkinArchive, GlobalStylesFollowTheirNamingRules) {
  const Archive& archive = LinkedArchive();
  ASSERT_TRUE(archive.count(kTheme + "global.xml"));
  pugi::xml_document doc;
  const std::string& text = archive.at(kTheme + "global.xml");
  ASSERT_TRUE(doc.load_buffer(text.data(), text.size()));
  std::map<std::string, std::string> colors;
  std::map<std::string, pugi::xml_node> fonts;
  std::set<std::string> classes;
  for (auto n : doc.child("Global").children("TextColor")) colors[n.attribute("name").value()] = n.attribute("value").value();
  for (auto n : doc.child("Global").children("Font")) fonts[n.attribute("id").value()] = n;
  for (auto n : doc.child("Global").children("Class")) classes.insert(n.attribute("name").value());

  // Every colour name the windows use.
  for (const char* name :
       {"my_color00FFDC", "my_color00FFEE", "my_color16171D", "my_color1C1C2A", "my_color20202D", "my_color20202F",
        "my_color333543", "my_color343540", "my_color363642", "my_color41414e", "my_color888888", "my_colorA5A5A5",
        "my_colorC8C8C8", "my_colorD1D1D1", "mycolor5BE49F", "mycolorFF5252", "mycolorFFC43B", "my_color2",
        "my_color4", "lightcolor", "my_authcolor", "my_noauthcolor", "white", "white1", "white10", "white51",
        "white127", "white178", "TDDDDDD"}) {
    EXPECT_TRUE(colors.count(name)) << name;
  }
  static const std::regex hex_named(".*[^0-9A-Fa-f]([0-9A-Fa-f]{6})");
  static const std::regex white_n("white([0-9]+)");
  for (const auto& [name, value] : colors) {
    ASSERT_TRUE(std::regex_match(value, std::regex("#[0-9A-F]{8}"))) << name << " = " << value;
    std::smatch m;
    if (std::regex_match(name, m, hex_named)) {
      std::string digits = m[1];
      for (auto& ch : digits) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      EXPECT_EQ(value, "#FF" + digits) << name;
    } else if (std::regex_match(name, m, white_n) && m[1] != "1") {
      char expected[16];
      std::snprintf(expected, sizeof(expected), "#%02XFFFFFF", std::stoi(m[1]));
      EXPECT_EQ(value, expected) << name;
    }
  }
  EXPECT_EQ(colors["white1"], "#FFFFFFFF");  // readable text, not alpha 1

  for (const char* id : {"system_11", "system_12", "system_14", "microsoft_14", "system_underline_14",
                         "system_bold_14", "system_bold_18"}) {
    ASSERT_TRUE(fonts.count(id)) << id;
    EXPECT_STREQ(fonts[id].attribute("name").value(), "WenQuanYi Micro Hei") << id;
    EXPECT_FALSE(fonts[id].attribute("failto")) << id;
  }
  EXPECT_STREQ(fonts["system_underline_14"].attribute("underline").value(), "true");
  EXPECT_STREQ(fonts["system_12"].attribute("default").value(), "true");
  for (int size = 12; size <= 40; size += 2) {
    std::string id = "DOZUDORRegular_" + std::to_string(size);
    ASSERT_TRUE(fonts.count(id)) << id;
    EXPECT_STREQ(fonts[id].attribute("name").value(), "DOZUDOR Regular") << id;
    EXPECT_EQ(fonts[id].attribute("size").as_int(), size) << id;
    EXPECT_STRNE(fonts[id].attribute("failto").value(), "") << id;
  }
  for (const char* name : {"listitem", "listitem_qm", "svr_node", "set_menu", "menu", "menu_element"}) {
    EXPECT_TRUE(classes.count(name)) << name;
  }
}

std::map<std::string, std::string> ReadStrings(const std::string& text) {
  std::map<std::string, std::string> out;
  std::stringstream in(text);
  std::string line;
  auto trim = [](std::string s) {
    s.erase(0, s.find_first_not_of(" \t\r\xef\xbb\xbf"));
    s.erase(s.find_last_not_of(" \t\r") + 1);
    return s;
  };
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == ';') continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    out[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
  }
  return out;
}

TEST(SkinArchive, StringTablesOfBothLanguagesHaveTheSameIds) {
  const Archive& archive = LinkedArchive();
  ASSERT_TRUE(archive.count("resources/lang/zh_CN/gdstrings.ini"));
  ASSERT_TRUE(archive.count("resources/lang/en_US/gdstrings.ini"));
  auto zh = ReadStrings(archive.at("resources/lang/zh_CN/gdstrings.ini"));
  auto en = ReadStrings(archive.at("resources/lang/en_US/gdstrings.ini"));
  ASSERT_FALSE(zh.empty());
  std::set<std::string> zh_ids, en_ids;
  for (const auto& [k, v] : zh) {
    zh_ids.insert(k);
    EXPECT_FALSE(v.empty()) << k;
  }
  for (const auto& [k, v] : en) {
    en_ids.insert(k);
    EXPECT_FALSE(v.empty()) << k;
  }
  EXPECT_EQ(zh_ids, en_ids);
  EXPECT_EQ(zh["STRID_TRAY_SHOWFRAME"], "显示窗口");
  EXPECT_EQ(zh["STRID_TRAY_EXIT"], "退出");
  EXPECT_EQ(zh["STRID_APP_TITLE"], "Kestrun加速器");
}

// The windows' code finds its controls by these names and relies on these sizes.
TEST(SkinArchive, WindowSkinsHaveTheirSizesAndControls) {
  const Archive& archive = LinkedArchive();
  struct Case {
    std::string skin;
    const char* size;
    std::vector<std::string> controls;
  };
  const Case cases[] = {
      {"qzf/mainframe/mainframe.xml", "1000,630",
       {"switch_vb", "function_vb", "system_menu_vb", "function_operation_vb", "search_vb", "rechargebtn", "msgbtn",
        "menu_btn", "minbtn", "systemclosebtn", "toastbox", "showicon", "showtext"}},
      {"qzf/prompt/test_tips.xml", "560,325", {"test_closebtn", "cancel", "yes"}},
      {"toast/toast.xml", "340,180", {"content", "close_btn"}},
      {"toast/advertise_wnd.xml", "416,290", {"to_advertise", "advertise_close"}},
      {"toast/advwnd.xml", "1000,630", {"to_advertise", "advertise_close"}},
      {"menu/tray_menu.xml", nullptr, {"mu_showframe", "mu_exit"}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(archive.count(kTheme + c.skin)) << c.skin;
    pugi::xml_document doc;
    const std::string& text = archive.at(kTheme + c.skin);
    ASSERT_TRUE(doc.load_buffer(text.data(), text.size())) << c.skin;
    pugi::xml_node window = doc.child("Window");
    ASSERT_TRUE(window) << c.skin;
    if (c.size) {
      EXPECT_STREQ(window.attribute("size").value(), c.size) << c.skin;
    }
    for (const auto& name : c.controls) {
      auto found = window.find_node([&](pugi::xml_node n) { return name == n.attribute("name").value(); });
      EXPECT_TRUE(found) << c.skin << ": " << name;
    }
  }
  // Details the code depends on.
  pugi::xml_document main;
  const std::string& text = archive.at(kTheme + "qzf/mainframe/mainframe.xml");
  ASSERT_TRUE(main.load_buffer(text.data(), text.size()));
  auto by_name = [&](const char* name) {
    return main.find_node([&](pugi::xml_node n) { return std::string(name) == n.attribute("name").value(); });
  };
  EXPECT_STREQ(main.child("Window").attribute("caption").value(), "164,0,0,64");
  EXPECT_STREQ(main.child("Window").attribute("roundcorner").value(), "5,5");
  EXPECT_STREQ(by_name("rechargebtn").attribute("visible").value(), "false");
  EXPECT_STREQ(by_name("toastbox").attribute("visible").value(), "false");
  EXPECT_STREQ(by_name("switch_vb").attribute("bkcolor").value(), "my_color343540");
  pugi::xml_document toast;
  const std::string& toast_text = archive.at(kTheme + "toast/toast.xml");
  ASSERT_TRUE(toast.load_buffer(toast_text.data(), toast_text.size()));
  auto close = toast.find_node([](pugi::xml_node n) { return std::string("close_btn") == n.attribute("name").value(); });
  EXPECT_STREQ(close.attribute("visible").value(), "false");
  EXPECT_STREQ(toast.child("Window").attribute("caption").value(), "0,0,0,600");
}

}  // namespace
