// Private fonts: "font\DOZUDOR-Regular.ttf" beside the executable becomes the face
// "DOZUDOR Regular", found by fontconfig and pango once loaded; skin fonts with "failto" are
// drawn in it at their pixel size, regular; refused or missing files leave it unregistered.
#include "base/uifonthelper.h"

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <pango/pangocairo.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/logger.h"
#include "ui/builder.h"
#include "ui/global_manager.h"
#include "machine_root.h"

namespace {

// Before fontconfig starts: the build's configuration, which does not name the private font.
const bool kFontsConfSet = (setenv("FONTCONFIG_FILE", KESTRUN_FONTS_CONF, 1), true);

// At the end of the run fontconfig's configuration is released, so that the leak check sees
// only what the client itself keeps (fontconfig stores its pointers in a form the leak checker
// cannot follow).
class FontLibrariesRelease : public ::testing::Environment {
 public:
  void TearDown() override { FcFini(); }
};
const auto* const kRelease = ::testing::AddGlobalTestEnvironment(new FontLibrariesRelease);

// The file fontconfig picks for a family, or "".
std::string MatchFile(const char* family) {
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(family));
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result;
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  std::string file;
  FcChar8* value = nullptr;
  if (match && FcPatternGetString(match, FC_FILE, 0, &value) == FcResultMatch) file = reinterpret_cast<char*>(value);
  if (match) FcPatternDestroy(match);
  FcPatternDestroy(pattern);
  return file;
}

// The family pango draws a description with. Pango works in a child process: its font maps
// match fonts on a background thread of their own, which would still hold fontconfig's data
// when this process releases fontconfig for the leak check.
std::string LoadedFamily(const PangoFontDescription* desc) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    PangoFontMap* map = pango_cairo_font_map_new();
    PangoContext* context = pango_font_map_create_context(map);
    PangoFont* font = pango_font_map_load_font(map, context, desc);
    std::string family = "no font";
    if (font) {
      PangoFontDescription* loaded = pango_font_describe(font);
      family = pango_font_description_get_family(loaded);
    }
    ssize_t written = write(fds[1], family.data(), family.size());
    _exit(written == static_cast<ssize_t>(family.size()) ? 0 : 1);
  }
  close(fds[1]);
  std::string family;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) family.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return family;
}

class UIFontHelperTest : public testroot::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(kFontsConfSet);
    LogConfig config;
    config.Level = 0;  // the font lines are level 0
    SetLogConfig(config);
  }
  void TearDown() override {
    SetLogConfig(LogConfig{});
    MachineRootTest::TearDown();
  }
  std::string FontFolder() { return ExeFolder() + "/font/"; }
  void CopyPrivateFont(const std::string& name) {
    std::filesystem::create_directories(FontFolder());
    std::filesystem::copy_file(KESTRUN_PRIVATE_FONT, FontFolder() + name,
                               std::filesystem::copy_options::overwrite_existing);
  }
  // The texts of "font.log" (after the tab of each line).
  std::vector<std::string> FontLog() {
    std::vector<std::string> lines;
    std::string all = testroot::ReadBytes(ExeFolder() + "/font.log");
    size_t pos = 0;
    while (pos < all.size()) {
      size_t end = all.find('\n', pos);
      if (end == std::string::npos) end = all.size();
      std::string line = all.substr(pos, end - pos);
      pos = end + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t tab = line.find('\t');
      if (tab != std::string::npos) lines.push_back(line.substr(tab + 1));
    }
    return lines;
  }
};

TEST_F(UIFontHelperTest, LoadedFontIsFoundByFontconfigAndPango) {
  CopyPrivateFont("DOZUDOR-Regular.ttf");
  const std::string path = FontFolder() + "DOZUDOR-Regular.ttf";
  // Not found before: fontconfig substitutes another face.
  EXPECT_NE(MatchFile("Roboto Condensed"), path);
  EXPECT_FALSE(FindPrivateFontFamily(L"DOZUDOR Regular"));

  UIFontHelper helper;
  EXPECT_FALSE(helper.LoadFonts());  // the helper's own list stays empty
  EXPECT_EQ(FontLog(), (std::vector<std::string>{"font DOZUDOR-Regular.ttf", "font succ"}));
  ASSERT_EQ(FindPrivateFontFamily(L"DOZUDOR Regular"), std::optional<std::string>("Roboto Condensed"));
  EXPECT_FALSE(FindPrivateFontFamily(L"dozudor regular"));  // face names are exact
  EXPECT_EQ(MatchFile("Roboto Condensed"), path);

  // A "failto" font of the face: that family, the skin's pixel size, regular even when bold.
  PangoFontDescription* desc = CreateSkinFontDescription(L"DOZUDOR Regular", 40, true, true, true);
  ASSERT_NE(desc, nullptr);
  EXPECT_STREQ(pango_font_description_get_family(desc), "Roboto Condensed");
  EXPECT_EQ(pango_font_description_get_size(desc), 40 * PANGO_SCALE);
  EXPECT_TRUE(pango_font_description_get_size_is_absolute(desc));
  EXPECT_EQ(pango_font_description_get_weight(desc), PANGO_WEIGHT_NORMAL);
  EXPECT_EQ(pango_font_description_get_style(desc), PANGO_STYLE_NORMAL);
  EXPECT_EQ(LoadedFamily(desc), "Roboto Condensed");
  pango_font_description_free(desc);
}

// Fonts that do not take the private path go by name and are substituted by fontconfig.
TEST_F(UIFontHelperTest, OtherFontsGoByName) {
  CopyPrivateFont("DOZUDOR-Regular.ttf");
  UIFontHelper helper;
  helper.LoadFonts();
  struct Case {
    const wchar_t* face;
    bool bold, italic, failto;
    const char* family;  // of the description
    PangoWeight weight;
    PangoStyle style;
    const char* loaded;  // what pango draws with
  };
  const Case cases[] = {
      {L"DOZUDOR Regular", true, false, false, "DOZUDOR Regular", PANGO_WEIGHT_BOLD, PANGO_STYLE_NORMAL, "WenQuanYi Micro Hei"},
      {L"DOZUDOR Regular", false, false, true, "Roboto Condensed", PANGO_WEIGHT_NORMAL, PANGO_STYLE_NORMAL, "Roboto Condensed"},
      {L"Not Loaded Face", true, true, true, "Not Loaded Face", PANGO_WEIGHT_BOLD, PANGO_STYLE_ITALIC, "WenQuanYi Micro Hei"},
      {L"WenQuanYi Micro Hei", false, false, false, "WenQuanYi Micro Hei", PANGO_WEIGHT_NORMAL, PANGO_STYLE_NORMAL, "WenQuanYi Micro Hei"},
  };
  for (const auto& c : cases) {
    PangoFontDescription* desc = CreateSkinFontDescription(c.face, 14, c.bold, c.italic, c.failto);
    ASSERT_NE(desc, nullptr);
    EXPECT_STREQ(pango_font_description_get_family(desc), c.family) << c.family;
    EXPECT_EQ(pango_font_description_get_size(desc), 14 * PANGO_SCALE) << c.family;
    EXPECT_EQ(pango_font_description_get_weight(desc), c.weight) << c.family;
    EXPECT_EQ(pango_font_description_get_style(desc), c.style) << c.family;
    EXPECT_EQ(LoadedFamily(desc), c.loaded) << c.family;
    pango_font_description_free(desc);
  }
  EXPECT_EQ(CreatePrivateFontDescription(L"Not Loaded Face", 14), nullptr);
}

TEST_F(UIFontHelperTest, RefusedOrMissingFilesLeaveTheFaceUnregistered) {
  std::filesystem::create_directories(FontFolder());
  testroot::WriteBytes(FontFolder() + "broken.ttf", std::string("this is not a font file\0\x01\x02", 26));
  testroot::WriteBytes(FontFolder() + "empty.ttf", "");
  CopyPrivateFont("nameless.ttf");
  struct Case {
    const wchar_t* file;
    const wchar_t* face;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {L"broken.ttf", L"Broken Face", {"font broken.ttf", "font fail"}},
      {L"empty.ttf", L"Empty Face", {"font empty.ttf", "font fail"}},
      {L"missing.ttf", L"Missing Face", {"font missing.ttf"}},   // nothing more is logged
      {L"nameless.ttf", L"", {"font nameless.ttf", "font fail"}},  // a face needs a name
  };
  for (const auto& c : cases) {
    std::filesystem::remove(ExeFolder() + "/font.log");
    UIFontHelper::AddPrivateFont(c.file, c.face);
    EXPECT_EQ(FontLog(), c.log) << win32::WideToUtf8(c.file);
    EXPECT_FALSE(FindPrivateFontFamily(c.face)) << win32::WideToUtf8(c.file);
  }
  // A skin font of such a face falls back to its name, substituted.
  PangoFontDescription* desc = CreateSkinFontDescription(L"Broken Face", 12, false, false, true);
  EXPECT_STREQ(pango_font_description_get_family(desc), "Broken Face");
  EXPECT_EQ(LoadedFamily(desc), "WenQuanYi Micro Hei");
  pango_font_description_free(desc);
}

TEST_F(UIFontHelperTest, NoFontFolderLogsOnlyTheFileName) {
  UIFontHelper helper;
  EXPECT_FALSE(helper.LoadFonts());
  EXPECT_EQ(FontLog(), (std::vector<std::string>{"font DOZUDOR-Regular.ttf"}));
  SetLogConfig(LogConfig{});  // default level 1: the level-0 lines are not written
  std::filesystem::remove(ExeFolder() + "/font.log");
  helper.LoadFonts();
  EXPECT_FALSE(std::filesystem::exists(ExeFolder() + "/font.log"));
}

TEST_F(UIFontHelperTest, AddingAFaceAgainReplacesItsFamily) {
  CopyPrivateFont("first.ttf");
  std::filesystem::create_directories(FontFolder());
  std::filesystem::copy_file("/usr/share/fonts/truetype/wqy/wqy-microhei.ttc", FontFolder() + "second.ttc");
  UIFontHelper::AddPrivateFont(L"first.ttf", L"Figures");
  EXPECT_EQ(FindPrivateFontFamily(L"Figures"), std::optional<std::string>("Roboto Condensed"));
  UIFontHelper::AddPrivateFont(L"second.ttc", L"Figures");  // a collection: its first face
  EXPECT_EQ(FindPrivateFontFamily(L"Figures"), std::optional<std::string>("WenQuanYi Micro Hei"));
  EXPECT_EQ(FontLog(), (std::vector<std::string>{"font first.ttf", "font succ", "font second.ttc", "font succ"}));
}

// Once the fonts are loaded, the skin's global fonts with "failto" take the private face through
// the kit's font hook (regular, the skin's pixel size, the element's underline kept); the same
// face without "failto", and a "failto" font of a face not loaded, go by name.
TEST_F(UIFontHelperTest, SkinFailtoFontsUseThePrivateFace) {
  CopyPrivateFont("DOZUDOR-Regular.ttf");
  UIFontHelper helper;
  helper.LoadFonts();
  ASSERT_TRUE(ui::ParseGlobalXml(R"(<Global>
      <Font id="DOZUDORRegular_40" name="DOZUDOR Regular" size="40" bold="true" underline="true" failto="微软雅黑"/>
      <Font id="plain_12" name="DOZUDOR Regular" size="12"/>
      <Font id="other_14" name="Not Loaded" size="14" failto="微软雅黑"/>
    </Global>)", L"global.xml"));
  const ui::FontInfo* big = ui::GlobalManager::GetFont(L"DOZUDORRegular_40");
  ASSERT_NE(big, nullptr);
  ASSERT_EQ(big->id, L"DOZUDORRegular_40");
  EXPECT_TRUE(big->underline);
  PangoFontDescription* d = ui::GlobalManager::GetPangoFont(L"DOZUDORRegular_40");
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(pango_font_description_get_family(d), "Roboto Condensed");
  EXPECT_EQ(pango_font_description_get_size(d), 40 * PANGO_SCALE);
  EXPECT_TRUE(pango_font_description_get_size_is_absolute(d));
  EXPECT_EQ(pango_font_description_get_weight(d), PANGO_WEIGHT_NORMAL);
  EXPECT_STREQ(pango_font_description_get_family(ui::GlobalManager::GetPangoFont(L"plain_12")), "DOZUDOR Regular");
  EXPECT_STREQ(pango_font_description_get_family(ui::GlobalManager::GetPangoFont(L"other_14")), "Not Loaded");
  ui::GlobalManager::Shutdown();
  ui::GlobalManager::SetFailtoFontHook(nullptr);
}

}  // namespace
