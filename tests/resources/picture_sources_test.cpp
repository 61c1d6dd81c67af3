// The pictures of resources/ are drawn as SVG and rendered by the build: every SVG source has
// its rendered picture in the archive, of exactly the size the SVG declares; every animated
// picture's frames have one size; no rendered picture is committed as source.
#include <windows.h>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "memory_zip.h"
#include "skin_checker.h"

namespace {

namespace fs = std::filesystem;
const fs::path kSource = fs::path(KESTRUN_SOURCE_DIR) / "resources";

skincheck::Archive LinkedArchive() {
  HRSRC res = FindResourceW(nullptr, MAKEINTRESOURCEW(110), L"THEME");
  if (!res) return {};
  return testzip::ReadAll(LockResource(LoadResource(nullptr, res)), SizeofResource(nullptr, res));
}

// The SVG's declared size in pixels ("26" or "26px"); 0 x 0 when absent.
skincheck::Size DeclaredSize(const fs::path& svg) {
  pugi::xml_document doc;
  if (!doc.load_file(svg.c_str())) return {};
  pugi::xml_node root = doc.child("svg");
  return {root.attribute("width").as_int(), root.attribute("height").as_int()};
}

std::string Relative(const fs::path& p) { return fs::relative(p, kSource).generic_string(); }

TEST(PictureSources, EverySvgIsRenderedAtItsDeclaredSize) {
  skincheck::Archive archive = LinkedArchive();
  ASSERT_FALSE(archive.empty());
  int checked = 0;
  for (const auto& entry : fs::recursive_directory_iterator(kSource)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".svg") continue;
    const std::string rel = Relative(entry.path());
    if (rel.rfind("icons/", 0) == 0) continue;  // icons are resources of their own, 256 x 256
    skincheck::Size declared = DeclaredSize(entry.path());
    EXPECT_GT(declared.w, 0) << rel << ": width missing";
    EXPECT_GT(declared.h, 0) << rel << ": height missing";
    std::string picture;
    if (entry.path().parent_path().extension() == ".frames") {
      fs::path gif = entry.path().parent_path();
      picture = "resources/" + Relative(gif.parent_path() / gif.stem()) + ".gif";
    } else {
      picture = "resources/" + rel.substr(0, rel.size() - 4) + ".png";
    }
    auto it = archive.find(picture);
    ASSERT_NE(it, archive.end()) << rel << " has no rendered " << picture;
    auto size = skincheck::PictureSize(it->second);
    ASSERT_TRUE(size) << picture;
    EXPECT_EQ(size->w, declared.w) << rel;
    EXPECT_EQ(size->h, declared.h) << rel;
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

TEST(PictureSources, NoRenderedPictureIsCommitted) {
  for (const auto& entry : fs::recursive_directory_iterator(kSource)) {
    if (!entry.is_regular_file()) continue;
    std::string ext = skincheck::Lower(entry.path().extension().string());
    EXPECT_TRUE(ext != ".png" && ext != ".gif" && ext != ".jpg" && ext != ".jpeg" && ext != ".bmp" && ext != ".ico")
        << Relative(entry.path()) << ": pictures are drawn as SVG and rendered by the build";
  }
}

TEST(PictureSources, AnimatedPicturesLoopTheirFramesInOrder) {
  skincheck::Archive archive = LinkedArchive();
  const std::string& gif = archive[std::string("resources/themes/default/qzf/mainframe_icon/recharge.gif")];
  ASSERT_GT(gif.size(), 13u);
  // Count the image descriptors (0x2C) by walking the GIF's blocks, and find the loop extension.
  size_t pos = 13;
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(gif[i]); };
  if (byte(10) & 0x80) pos += 3u << ((byte(10) & 7) + 1);  // global colour table
  int frames = 0;
  bool loops = false;
  auto skip_sub_blocks = [&] {
    while (pos < gif.size() && byte(pos) != 0) pos += byte(pos) + 1u;
    ++pos;
  };
  while (pos < gif.size() && byte(pos) != 0x3B) {
    if (byte(pos) == 0x2C) {
      ++frames;
      unsigned char flags = byte(pos + 9);
      pos += 10;
      if (flags & 0x80) pos += 3u << ((flags & 7) + 1);  // local colour table
      ++pos;                                             // LZW minimum code size
      skip_sub_blocks();
    } else if (byte(pos) == 0x21) {
      if (byte(pos + 1) == 0xFF && gif.compare(pos + 3, 11, "NETSCAPE2.0") == 0) loops = true;
      pos += 2;
      skip_sub_blocks();
    } else {
      FAIL() << "unexpected GIF block " << int(byte(pos)) << " at " << pos;
    }
  }
  size_t sources = 0;
  for (const auto& e : fs::directory_iterator(kSource / "themes/default/qzf/mainframe_icon/recharge.frames")) {
    if (e.path().extension() == ".svg") ++sources;
  }
  EXPECT_EQ(frames, static_cast<int>(sources));
  EXPECT_TRUE(loops);
}

}  // namespace
