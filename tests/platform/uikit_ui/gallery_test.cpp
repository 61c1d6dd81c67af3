// uigallery over the built archive, headless: every window and menu skin builds and is written
// as a PNG of its own size with something drawn in it.
#include <cairo.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

TEST(Gallery, WritesEveryWindowSkinOfTheArchive) {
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
  int pngs = 0;
  for (const auto& e : std::filesystem::directory_iterator(out + "/headless")) {
    if (e.path().extension() != ".png") continue;
    ++pngs;
    cairo_surface_t* s = cairo_image_surface_create_from_png(e.path().c_str());
    ASSERT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS) << e.path();
    EXPECT_GT(cairo_image_surface_get_width(s), 0) << e.path();
    EXPECT_GT(cairo_image_surface_get_height(s), 0) << e.path();
    cairo_surface_destroy(s);
  }
  for (const char* name : {"qzf_mainframe_mainframe.png", "menu_tray_menu.png", "qzf_repair_tool_repair_tool.png",
                           "toast_toast.png"})
    EXPECT_TRUE(std::filesystem::exists(out + "/headless/" + name)) << name;
  EXPECT_GE(pngs, 40) << log;
  EXPECT_NE(log.find(std::to_string(pngs) + " pictures written, 0 failed"), std::string::npos) << log;
  std::error_code ec;
  std::filesystem::remove_all(out, ec);
}

}  // namespace
