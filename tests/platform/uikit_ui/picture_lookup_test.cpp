// Where an image text's picture is found: relative to the window's skin folder first, then to the
// theme folder, letters compared without regard to case, in the skin archive and on disk
// ("resources\" beside the executable); a missing picture is logged once and the rest drawn. One
// real window skin of the built archive draws its pictures where its image texts put them.
#include "kit_fixture.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>

using namespace ui;
using kit_test::Pixel;
using kit_test::SkinWnd;

namespace {

uint32_t Crc32(const std::string& data) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// A zip of stored entries, as small as the kit's reader needs.
std::string MakeZip(const std::map<std::string, std::string>& entries) {
  std::string out, central;
  auto u16 = [](std::string& s, uint16_t v) { s += (char)(v & 0xFF); s += (char)(v >> 8); };
  auto u32 = [&](std::string& s, uint32_t v) { u16(s, v & 0xFFFF); u16(s, v >> 16); };
  uint16_t count = 0;
  for (const auto& [name, data] : entries) {
    uint32_t crc = Crc32(data);
    uint32_t offset = (uint32_t)out.size();
    u32(out, 0x04034b50); u16(out, 20); u16(out, 0); u16(out, 0); u16(out, 0); u16(out, 0);
    u32(out, crc); u32(out, (uint32_t)data.size()); u32(out, (uint32_t)data.size());
    u16(out, (uint16_t)name.size()); u16(out, 0);
    out += name;
    out += data;
    u32(central, 0x02014b50); u16(central, 20); u16(central, 20); u16(central, 0); u16(central, 0);
    u16(central, 0); u16(central, 0); u32(central, crc); u32(central, (uint32_t)data.size());
    u32(central, (uint32_t)data.size()); u16(central, (uint16_t)name.size()); u16(central, 0);
    u16(central, 0); u16(central, 0); u16(central, 0); u32(central, 0); u32(central, offset);
    central += name;
    ++count;
  }
  uint32_t cd_offset = (uint32_t)out.size();
  out += central;
  u32(out, 0x06054b50); u16(out, 0); u16(out, 0); u16(out, count); u16(out, count);
  u32(out, (uint32_t)central.size()); u32(out, cd_offset); u16(out, 0);
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

uint32_t Solid(uint32_t c) { return c; }

class PictureLookupTest : public kit_test::KitTest {
 protected:
  // A one-colour PNG of 4 x 4 written below the theme folder; its bytes are returned as well.
  std::string ColourPng(const std::string& rel, uint32_t colour) {
    WritePng(rel, 4, 4, [colour](int, int) { return Solid(colour); });
    return ReadFile(theme_ + "/" + rel);
  }
  // Draws `controls` (Controls 10 x 10 in a row) in a window of skin folder "qzf" and returns
  // the centre pixel of each.
  std::vector<uint32_t> Draw(const std::string& controls, int count) {
    std::string skin = "<Window size=\"" + std::to_string(count * 10) + ",10\"><HBox bkcolor=\"#FF000000\">" +
                       controls + "</HBox></Window>";
    if (GlobalManager::IsUseZip()) zip_entries_["resources/themes/default/qzf/look/look.xml"] = skin;
    else Write("qzf/look/look.xml", skin);
    if (GlobalManager::IsUseZip()) {
      zip_ = MakeZip(zip_entries_);
      EXPECT_TRUE(GlobalManager::OpenResZip(zip_.data(), zip_.size(), ""));
    }
    auto* w = new SkinWnd(L"qzf", L"look\\look.xml");
    EXPECT_NE(w->Create(nullptr, L"look", 0, 0), nullptr);
    w->ShowWindow(true, false);
    cairo_surface_t* s = w->RenderToSurface();
    std::vector<uint32_t> px;
    for (int i = 0; i < count; ++i) px.push_back(Pixel(s, i * 10 + 5, 5));
    cairo_surface_destroy(s);
    return px;
  }
  std::map<std::string, std::string> zip_entries_;
  std::string zip_;
};

struct LookupCase {
  const char* what;
  const char* image_text;  // as the skin of folder "qzf" writes it
  uint32_t expected;       // the centre pixel
};

// Pictures: qzf/pane_icon/own.png red; pane_icon/own.png green below the theme (the skin folder's
// one wins); shared_icon/theme_only.png blue only below the theme; qzf/pane_icon/EPIC.png white.
const LookupCase kCases[] = {
    {"skin-relative hit", "file='pane_icon/own.png'", 0xFFFF0000u},
    {"theme-relative fallback", "file='shared_icon/theme_only.png'", 0xFF0000FFu},
    {"name in other case than the file", "file='pane_icon/epic.png'", 0xFFFFFFFFu},
    {"folder in other case than the folder", "file='PANE_ICON/Own.PNG'", 0xFFFF0000u},
    {"missing picture leaves the background", "file='pane_icon/nothing.png'", 0xFF000000u},
    {"drawn after a missing one", "pane_icon/own.png", 0xFFFF0000u},
};

std::string Controls() {
  std::string out;
  for (const auto& c : kCases) out += std::string("<Control width=\"10\" height=\"10\" bkimage=\"") + c.image_text + "\"/>";
  return out;
}

void ExpectCases(const std::vector<uint32_t>& px, const char* where) {
  ASSERT_EQ(px.size(), std::size(kCases));
  for (size_t i = 0; i < px.size(); ++i)
    EXPECT_EQ(px[i], kCases[i].expected) << where << ": " << kCases[i].what << std::hex << " got " << px[i];
}

void ExpectMissingLoggedOnce() {
  int n = 0;
  for (const auto& line : GlobalManager::LoggedLines())
    if (line.find(L"pane_icon/nothing.png") != std::wstring::npos) ++n;
  EXPECT_EQ(n, 1);
}

TEST_F(PictureLookupTest, FolderOnDisk) {
  ColourPng("qzf/pane_icon/own.png", 0xFFFF0000);
  ColourPng("pane_icon/own.png", 0xFF00FF00);
  ColourPng("shared_icon/theme_only.png", 0xFF0000FF);
  ColourPng("qzf/pane_icon/EPIC.png", 0xFFFFFFFF);
  ExpectCases(Draw(Controls(), (int)std::size(kCases)), "disk");
  // A second window and a repaint look the same up again from the cache: still one log line.
  ExpectCases(Draw(Controls(), (int)std::size(kCases)), "disk, again");
  ExpectMissingLoggedOnce();
}

TEST_F(PictureLookupTest, SkinArchive) {
  // The pictures exist only in the archive; the folder beside the executable has none of them.
  std::string red = ColourPng("x/red.png", 0xFFFF0000), green = ColourPng("x/green.png", 0xFF00FF00),
              blue = ColourPng("x/blue.png", 0xFF0000FF), white = ColourPng("x/white.png", 0xFFFFFFFF);
  std::filesystem::remove_all(theme_ + "/x");
  const std::string t = "resources/themes/default/";
  zip_entries_ = {{t + "global.xml", kit_test::kGlobalXml},
                  {t + "qzf/pane_icon/own.png", red},
                  {t + "pane_icon/own.png", green},
                  {t + "shared_icon/theme_only.png", blue},
                  {t + "qzf/pane_icon/EPIC.png", white}};
  zip_ = MakeZip(zip_entries_);
  ASSERT_TRUE(GlobalManager::OpenResZip(zip_.data(), zip_.size(), ""));
  ExpectCases(Draw(Controls(), (int)std::size(kCases)), "archive");
  ExpectMissingLoggedOnce();
}

TEST_F(PictureLookupTest, SameNameInTwoSkinFoldersAreTwoPictures) {
  ColourPng("qzf/pane_icon/own.png", 0xFFFF0000);
  ColourPng("toast/pane_icon/own.png", 0xFF00FF00);
  auto a = GlobalManager::GetImage(L"pane_icon/own.png", L"qzf");
  auto b = GlobalManager::GetImage(L"pane_icon/own.png", L"toast");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a, b);
}

// The built archive's test tips window: the "yes" button draws the first cell of
// qzf/prompt_icon/btn_yes.png (named "prompt_icon/btn_yes.png" by the skin) at its own place.
TEST_F(PictureLookupTest, RealSkinOfTheArchiveDrawsItsPicture) {
  std::string archive = ReadFile(std::string(KESTRUN_TEST_BIN_DIR) + "/resources.zip");
  ASSERT_FALSE(archive.empty()) << "bin/resources.zip missing";
  ASSERT_TRUE(GlobalManager::OpenResZip(archive.data(), archive.size(), ""));
  ASSERT_TRUE(GlobalManager::LoadGlobalResource());
  auto* w = new SkinWnd(L"qzf", L"prompt\\test_tips.xml");
  ASSERT_NE(w->Create(nullptr, L"tips", 0, 0), nullptr);
  w->ShowWindow(true, false);
  Control* yes = w->FindControl(L"yes");
  ASSERT_NE(yes, nullptr);
  auto pic = GlobalManager::GetImage(L"prompt_icon/btn_yes.png", L"qzf");
  ASSERT_TRUE(pic);
  ASSERT_GE(pic->width, 110);
  ASSERT_GE(pic->height, 36);
  cairo_surface_t* s = w->RenderToSurface();
  // Opaque picture pixels left of the centred text must reach the window unchanged.
  int compared = 0;
  for (int y = 0; y < 36; y += 3)
    for (int x = 0; x < 20; ++x) {
      uint32_t want = Pixel(pic->frames[0], x, y);
      if ((want >> 24) != 0xFF) continue;
      ++compared;
      EXPECT_EQ(Pixel(s, yes->GetPos().left + x, yes->GetPos().top + y), want) << x << "," << y;
    }
  cairo_surface_destroy(s);
  EXPECT_GT(compared, 0) << "btn_yes.png has no opaque pixel near its left edge";
}

// The acceleration tools of the built archive at rest: the cartoon at the right end of each row
// shows its rest frame, which draws nothing over the row (no bar that reads as a scroll bar).
TEST_F(PictureLookupTest, ToolRowsAtRestDrawNothingAtTheirRightEnd) {
  std::string archive = ReadFile(std::string(KESTRUN_TEST_BIN_DIR) + "/resources.zip");
  ASSERT_FALSE(archive.empty()) << "bin/resources.zip missing";
  ASSERT_TRUE(GlobalManager::OpenResZip(archive.data(), archive.size(), ""));
  ASSERT_TRUE(GlobalManager::LoadGlobalResource());
  auto* w = new SkinWnd(L"qzf", L"repair_tool\\repair_tool.xml");
  ASSERT_NE(w->Create(nullptr, L"tools", 0, 0), nullptr);
  w->ShowWindow(true, false);
  cairo_surface_t* s = w->RenderToSurface();
  int rows = 0;
  for (const wchar_t* row : {L"repair_dev", L"clear_dev", L"dns_dev", L"net_dev"}) {
    Control* r = w->FindControl(row);
    ASSERT_NE(r, nullptr) << row;
    auto* box = dynamic_cast<Box*>(r);
    ASSERT_NE(box, nullptr);
    ASSERT_EQ(box->GetCount(), 2u);
    UiRect cartoon = box->GetItemAt(1)->GetPos();
    ASSERT_EQ(cartoon.GetWidth(), 14) << row;
    ASSERT_EQ(cartoon.GetHeight(), 100) << row;
    ++rows;
    // Every pixel of the cartoon's place is the row's own ground, as just left of it.
    uint32_t ground = Pixel(s, cartoon.left - 20, cartoon.top + 50);
    int differing = 0;
    for (int y = cartoon.top; y < cartoon.bottom; ++y)
      for (int x = cartoon.left; x < cartoon.right; ++x)
        if (Pixel(s, x, y) != ground) ++differing;
    EXPECT_EQ(differing, 0) << row;
  }
  EXPECT_EQ(rows, 4);
  cairo_surface_destroy(s);
}

}  // namespace
