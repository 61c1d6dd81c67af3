// uigallery over the built archive, headless: every window and menu skin builds and is written
// as a PNG of its window's size with something drawn in it: at least 1 % of its pixels differ
// from its ground (its most common colour). A window whose content is a web page draws only its
// ground until the page comes (the web view tests picture pages): there, at least 1 % of the
// pixels are not transparent.
#include <cairo.h>
#include <gtest/gtest.h>
#include <minizip/unzip.h>
#include <pugixml.hpp>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;

// The share of a picture's pixels that are drawn: unlike its most common colour (by more than a
// small tolerance), or, with `opaque_only`, not transparent.
double DrawnShare(const std::string& png, bool opaque_only) {
  cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return -1;
  }
  cairo_surface_flush(s);
  int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
  int stride = cairo_image_surface_get_stride(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  auto pixel = [&](int x, int y) { return reinterpret_cast<const uint32_t*>(data + y * stride)[x]; };
  std::map<uint32_t, int> counts;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) ++counts[pixel(x, y)];
  uint32_t ground = 0;
  int most = -1;
  for (const auto& c : counts)
    if (c.second > most) ground = c.first, most = c.second;
  long drawn = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint32_t p = pixel(x, y);
      if (opaque_only) {
        drawn += (p >> 24) > 8;
        continue;
      }
      for (int sh = 0; sh < 32; sh += 8)
        if (std::abs(static_cast<int>((p >> sh) & 0xFF) - static_cast<int>((ground >> sh) & 0xFF)) > 8) {
          ++drawn;
          break;
        }
    }
  cairo_surface_destroy(s);
  return w * h > 0 ? static_cast<double>(drawn) / (w * h) : 0;
}

// The skins of the archive whose Window holds a browser control ("qzf_login_login" for
// "resources/themes/default/qzf/login/login.xml").
std::set<std::string> WebPageSkins(const std::string& zip_path) {
  std::set<std::string> out;
  unzFile z = unzOpen64(zip_path.c_str());
  if (!z) return out;
  const std::string prefix = "resources/themes/default/";
  for (int r = unzGoToFirstFile(z); r == UNZ_OK; r = unzGoToNextFile(z)) {
    char name[512];
    unz_file_info64 info;
    if (unzGetCurrentFileInfo64(z, &info, name, sizeof(name), nullptr, 0, nullptr, 0) != UNZ_OK) continue;
    std::string entry = name;
    if (entry.rfind(prefix, 0) != 0 || entry.size() < 4 || entry.substr(entry.size() - 4) != ".xml") continue;
    std::string bytes(info.uncompressed_size, '\0');
    if (unzOpenCurrentFile(z) != UNZ_OK) continue;
    int got = unzReadCurrentFile(z, bytes.data(), static_cast<unsigned>(bytes.size()));
    unzCloseCurrentFile(z);
    pugi::xml_document doc;
    if (got < 0 || !doc.load_buffer(bytes.data(), bytes.size())) continue;
    if (!doc.select_node("//CefControl")) continue;
    std::string picture = entry.substr(prefix.size(), entry.size() - prefix.size() - 4);
    std::replace(picture.begin(), picture.end(), '/', '_');
    out.insert(picture);
  }
  unzClose(z);
  return out;
}

TEST(Gallery, WritesEveryWindowSkinOfTheArchiveWithSomethingDrawn) {
  char tmpl[] = "/tmp/kestrun_gallery_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string out = tmpl;
  std::string cmd = std::string("env -u DISPLAY KESTRUN_UI_BACKEND=headless ") + UIGALLERY + " " + out + " 2>&1";
  std::string log;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) log.append(buf, n);
  int status = pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;
  EXPECT_EQ(log.find("does not build"), std::string::npos) << log;
  EXPECT_EQ(log.find("host"), std::string::npos) << log;
  std::set<std::string> web = WebPageSkins((fs::path(UIGALLERY).parent_path() / "resources.zip").string());
  EXPECT_TRUE(web.count("qzf_login_login")) << "the archive's web page skins were not found";
  int pngs = 0;
  for (const auto& e : fs::directory_iterator(out + "/headless")) {
    if (e.path().extension() != ".png") continue;
    ++pngs;
    std::string skin = e.path().stem().string();
    bool page = web.count(skin) != 0;
    double drawn = DrawnShare(e.path().string(), page);
    ASSERT_GE(drawn, 0) << skin << ": not a PNG";
    EXPECT_GE(drawn, 0.01) << skin << ": only " << drawn * 100 << " % of the picture is drawn"
                           << (page ? " (not transparent)" : " (unlike its ground)");
  }
  for (const char* name : {"qzf_mainframe_mainframe.png", "menu_tray_menu.png", "qzf_repair_tool_repair_tool.png",
                           "toast_toast.png", "qzf_game_acc_acc.png", "qzf_mainpopdialog_xml_repair.png"})
    EXPECT_TRUE(fs::exists(out + "/headless/" + name)) << name;
  EXPECT_GE(pngs, 40) << log;
  EXPECT_NE(log.find(std::to_string(pngs) + " pictures written, 0 failed"), std::string::npos) << log;
  std::error_code ec;
  fs::remove_all(out, ec);
}

// A pane skin is pictured inside its host window, at the host's size: the game pane's current
// game part in the main window (1000 x 630), a combo item in its combo's drop-down (140 x 180).
TEST(Gallery, DrawsPanesAndItemsInsideTheirHostWindows) {
  char tmpl[] = "/tmp/kestrun_gallery_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string out = tmpl;
  std::string cmd = std::string("env -u DISPLAY KESTRUN_UI_BACKEND=headless ") + UIGALLERY + " " + out + " >/dev/null 2>&1";
  ASSERT_EQ(system(cmd.c_str()), 0);
  struct Row {
    const char* picture;
    int width, height;
  } rows[] = {{"qzf_game_acc_acc", 1000, 630},
              {"qzf_main_main", 1000, 630},
              {"qzf_monitor_monitor_log", 750, 519},
              {"qzf_mainpopdialog_xml_repair_tips", 349, 96},
              {"qzf_svr_area_node_combo_item", 140, 180},
              {"qzf_mainpopdialog_xml_combo_item", 120, 120}};
  for (const Row& r : rows) {
    cairo_surface_t* s = cairo_image_surface_create_from_png((out + "/headless/" + r.picture + ".png").c_str());
    ASSERT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS) << r.picture;
    EXPECT_EQ(cairo_image_surface_get_width(s), r.width) << r.picture;
    EXPECT_EQ(cairo_image_surface_get_height(s), r.height) << r.picture;
    cairo_surface_destroy(s);
  }
  std::error_code ec;
  fs::remove_all(out, ec);
}

}  // namespace
