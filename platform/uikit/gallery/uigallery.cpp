// uigallery: one PNG of every window and menu skin in the skin archive, for people to look at.
//
//   uigallery <out-folder> [archive]      (archive: bin/resources.zip beside this program)
//
// Every XML below "resources/themes/default/" whose root is a Window element (global.xml aside)
// is built as a window of the kit and written as "<out>/headless/<skin path>.png" from the kit's
// own drawing; when an X display answers, the same windows are shown as GTK windows and written
// as "<out>/gtk/<skin path>.png" from a grab of the X screen. Skins that are fragments (no size
// of their own) take their root's fixed size, else 400 x 300. The private face of "font\" beside
// this program stands in for the skins' "failto" fonts, as the client loads it.
#include <fontconfig/fontconfig.h>
#include <gdk/gdk.h>
#include <minizip/unzip.h>
#include <pugixml.hpp>
#include <stdlib.h>
#include <unistd.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "nbase/base.h"
#include "ui/builder.h"
#include "ui/controls.h"
#include "ui/global_manager.h"
#include "ui/window.h"

namespace fs = std::filesystem;

namespace {

const std::string kThemePrefix = "resources/themes/default/";

std::wstring Wide(const std::string& s) { return win32::Utf8ToWide(s); }

std::vector<std::string> ArchiveEntries(const std::string& zip_path) {
  std::vector<std::string> out;
  unzFile z = unzOpen64(zip_path.c_str());
  if (!z) return out;
  for (int r = unzGoToFirstFile(z); r == UNZ_OK; r = unzGoToNextFile(z)) {
    char name[512];
    unz_file_info64 info;
    if (unzGetCurrentFileInfo64(z, &info, name, sizeof(name), nullptr, 0, nullptr, 0) == UNZ_OK) out.push_back(name);
  }
  unzClose(z);
  std::sort(out.begin(), out.end());
  return out;
}

class GalleryWnd : public ui::WindowImplBase {
 public:
  GalleryWnd(std::wstring folder, std::wstring file) : folder_(std::move(folder)), file_(std::move(file)) {}
  std::wstring GetSkinFolder() override { return folder_; }
  std::wstring GetSkinFile() override { return file_; }
  std::wstring GetWindowClassName() const override { return L"UIGallery"; }

 private:
  std::wstring folder_, file_;
};

// The private face (as the client's font helper registers it) for "failto" fonts.
void LoadPrivateFace(const std::string& bin_dir) {
  std::string file = bin_dir + "/font/DOZUDOR-Regular.ttf";
  if (!fs::exists(file)) return;
  FcConfigAppFontAddFile(FcConfigGetCurrent(), reinterpret_cast<const FcChar8*>(file.c_str()));
  int count = 0;
  FcPattern* p = FcFreeTypeQuery(reinterpret_cast<const FcChar8*>(file.c_str()), 0, nullptr, &count);
  if (!p) return;
  FcChar8* family = nullptr;
  std::string fam;
  if (FcPatternGetString(p, FC_FAMILY, 0, &family) == FcResultMatch) fam = reinterpret_cast<char*>(family);
  FcPatternDestroy(p);
  if (fam.empty()) return;
  ui::GlobalManager::SetFailtoFontHook([fam](const ui::FontInfo& f) {
    if (f.name != L"DOZUDOR Regular") return false;
    ui::GlobalManager::AddFontDescription(f.id, fam + " " + std::to_string(f.size) + "px", f);
    return true;
  });
}

struct Result {
  int written = 0, failed = 0;
};

void WriteAll(const std::vector<std::string>& skins, const std::string& out_dir, bool gtk,
              nbase::MessageLoop& loop, Result* result) {
  fs::create_directories(out_dir);
  for (const std::string& entry : skins) {
    std::string rel = entry.substr(kThemePrefix.size());  // "qzf/mainframe/mainframe.xml"
    std::string win_rel = rel;
    std::replace(win_rel.begin(), win_rel.end(), '/', '\\');
    size_t slash = win_rel.rfind('\\');
    std::wstring folder = slash == std::string::npos ? L"" : Wide(win_rel.substr(0, slash));
    std::wstring file = Wide(slash == std::string::npos ? win_rel : win_rel.substr(slash + 1));
    std::string png = rel.substr(0, rel.size() - 4);
    std::replace(png.begin(), png.end(), '/', '_');
    png = out_dir + "/" + png + ".png";

    auto* w = new GalleryWnd(folder, file);
    if (!w->Create(nullptr, Wide(rel).c_str(), WS_POPUP, 0)) {
      fprintf(stderr, "uigallery: %s does not build\n", rel.c_str());
      ++result->failed;
      continue;
    }
    ui::UiRect rc = w->GetWindowRect();
    if (rc.IsEmpty()) {
      ui::Box* root = w->GetRoot();
      int cx = root && root->GetFixedWidth() > 0 ? root->GetFixedWidth() : 400;
      int cy = root && root->GetFixedHeight() > 0 ? root->GetFixedHeight() : 300;
      rc = ui::UiRect(0, 0, cx, cy);
    }
    w->SetPos(ui::UiRect(0, 0, rc.GetWidth(), rc.GetHeight()), false, SWP_NOZORDER);
    w->ShowWindow(true, true);
    loop.RunUntilIdle();
    bool ok = false;
    if (!gtk) {
      ok = w->Snapshot(png);
    } else {
      // The X server's own pixels once the window is mapped and painted.
      int wd = rc.GetWidth(), ht = rc.GetHeight();
      uint64_t painted = w->paint_count();
      for (int i = 0; i < 200 && (w->paint_count() == painted || !w->IsNativeMapped()); ++i) {
        loop.RunUntilIdle();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      for (int i = 0; i < 5; ++i) loop.RunUntilIdle();
      GdkPixbuf* grab = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), 0, 0, wd, ht);
      if (grab) {
        ok = gdk_pixbuf_save(grab, png.c_str(), "png", nullptr, nullptr);
        g_object_unref(grab);
      }
    }
    if (ok) ++result->written;
    else ++result->failed;
    printf("%s %s\n", ok ? "wrote" : "FAILED", png.c_str());
    w->Destroy();
    loop.RunUntilIdle();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: uigallery <out-folder> [resources.zip]\n");
    return 2;
  }
  std::string out = fs::absolute(argv[1]).string();
  std::string bin_dir = fs::canonical("/proc/self/exe").parent_path().string();
  std::string zip_path = argc > 2 ? argv[2] : bin_dir + "/resources.zip";
#ifdef KESTRUN_FONTS_CONF
  setenv("FONTCONFIG_FILE", KESTRUN_FONTS_CONF, 0);
#endif
  std::ifstream in(zip_path, std::ios::binary);
  std::string archive((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (archive.empty()) {
    fprintf(stderr, "uigallery: no archive at %s\n", zip_path.c_str());
    return 1;
  }
  // Window and menu skins: XML files whose root element is Window.
  std::vector<std::string> skins;
  ui::GlobalManager::Startup(L"resources\\themes\\default\\", false);
  if (!ui::GlobalManager::OpenResZip(archive.data(), archive.size(), "")) {
    fprintf(stderr, "uigallery: %s is no skin archive\n", zip_path.c_str());
    return 1;
  }
  for (const std::string& e : ArchiveEntries(zip_path)) {
    if (e.rfind(kThemePrefix, 0) != 0 || e.size() < 4 || e.substr(e.size() - 4) != ".xml") continue;
    if (e == kThemePrefix + "global.xml") continue;
    std::string bytes;
    if (!ui::GlobalManager::ReadResource(Wide(e.substr(strlen("resources/"))), &bytes)) continue;
    pugi::xml_document doc;
    if (!doc.load_buffer(bytes.data(), bytes.size())) continue;
    if (std::string(doc.document_element().name()) == "Window") skins.push_back(e);
  }
  LoadPrivateFace(bin_dir);
  ui::GlobalManager::LoadGlobalResource();
  std::string strings;
  if (ui::GlobalManager::ReadResource(L"lang\\zh_CN\\gdstrings.ini", &strings)) ui::GlobalManager::LoadStringTable(strings);

  Result result;
  {
    nbase::MessageLoop loop(nbase::MessageLoop::kUIMessageLoop);
    ui::Screen::UseBackendForTest("headless");
    WriteAll(skins, out + "/headless", false, loop, &result);
    const char* display = getenv("DISPLAY");
    if (display && *display && ui::Screen::UseBackendForTest("gtk")) WriteAll(skins, out + "/gtk", true, loop, &result);
  }
  ui::GlobalManager::Shutdown();
  printf("%d skins, %d pictures written, %d failed\n", (int)skins.size(), result.written, result.failed);
  return result.failed == 0 ? 0 : 1;
}
