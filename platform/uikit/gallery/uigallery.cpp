// uigallery: one PNG of every window and menu skin in the skin archive, for people to look at.
//
//   uigallery <out-folder> [archive]      (archive: bin/resources.zip beside this program)
//
// Every XML below "resources/themes/default/" whose root is a Window element (global.xml aside)
// is pictured as "<out>/headless/<skin path>.png" from the kit's own drawing; when an X display
// answers, the same windows are shown as GTK windows and written as "<out>/gtk/<skin path>.png"
// from a grab of the X screen. The private face of "font\" beside this program stands in for the
// skins' "failto" fonts, as the client loads it.
//
// A skin with a size of its own is a window. A pane or list-item skin has none: its Window
// element names where the product puts it, host="<host skin>#<container>", and it is drawn
// there, inside the host window at that window's size (a host may itself be a pane with a host).
// A pane takes the place of the container's children; a list item (a ListContainerElement
// root) goes in three times in front of them, and an item of a combo is pictured in the combo's
// open drop-down list. A pane marked opensfirst="true" is the one its host shows when it opens:
// it fills that empty container in every picture of the host (an item so marked fills its empty
// list or combo, the combo showing its first choice). A skin without a size or a host
// is drawn alone, at its root's fixed size or 400 x 300.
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
#include <map>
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

// A skin as the gallery sees it: its path below the theme folder ("qzf/game_acc/acc.xml") and,
// for a pane or item, where the product puts it.
struct Skin {
  std::string rel;
  std::string host;       // the host skin's path, "" for a window or a skin without a host
  std::string container;  // the host's control that holds it
  bool opens_first = false;
};

std::wstring SkinPath(const std::string& rel) {
  std::string w = rel;
  std::replace(w.begin(), w.end(), '/', '\\');
  return Wide(w);
}

// The skin built as the product code builds it: a control tree (its root, owned by the caller).
ui::Box* BuildFragment(const std::string& rel) {
  ui::WindowBuilder builder;
  return builder.Create(SkinPath(rel));
}

bool IsItem(ui::Control* root) { return dynamic_cast<ui::ListContainerElement*>(root) != nullptr; }

struct Result {
  int written = 0, failed = 0;
};

// One picture: the window that shows a skin, and the window to picture (the host window, or a
// combo's drop-down list).
class Stage {
 public:
  Stage(const std::map<std::string, Skin>& skins, nbase::MessageLoop& loop) : skins_(skins), loop_(loop) {}
  ~Stage() {
    if (window_) window_->Destroy();
    loop_.RunUntilIdle();
  }

  // Builds the window that shows `rel`; false (with the reason on stderr) when it cannot.
  bool Build(const std::string& rel) {
    std::vector<const Skin*> chain;  // the skin, its host, the host's host ... the window
    for (const Skin* s = Find(rel); s; s = s->host.empty() ? nullptr : Find(s->host)) {
      if (chain.size() > 8 || std::find(chain.begin(), chain.end(), s) != chain.end()) {
        fprintf(stderr, "uigallery: %s: the hosts go round in a circle\n", rel.c_str());
        return false;
      }
      chain.push_back(s);
      if (!s->host.empty() && !Find(s->host)) {
        fprintf(stderr, "uigallery: %s: host skin %s is not in the archive\n", s->rel.c_str(), s->host.c_str());
        return false;
      }
    }
    if (chain.empty()) return false;
    const std::string& top = chain.back()->rel;
    size_t slash = top.rfind('/');
    window_ = new GalleryWnd(slash == std::string::npos ? L"" : SkinPath(top.substr(0, slash)),
                             SkinPath(slash == std::string::npos ? top : top.substr(slash + 1)));
    if (!window_->Create(nullptr, Wide(top).c_str(), WS_POPUP, 0)) {
      window_ = nullptr;
      fprintf(stderr, "uigallery: %s does not build\n", top.c_str());
      return false;
    }
    ui::UiRect rc = window_->GetWindowRect();
    if (rc.IsEmpty()) {
      ui::Box* root = window_->GetRoot();
      int cx = root && root->GetFixedWidth() > 0 ? root->GetFixedWidth() : 400;
      int cy = root && root->GetFixedHeight() > 0 ? root->GetFixedHeight() : 300;
      rc = ui::UiRect(0, 0, cx, cy);
    }
    window_->SetPos(ui::UiRect(0, 0, rc.GetWidth(), rc.GetHeight()), false, SWP_NOZORDER);
    built_.push_back(top);
    // Each pane into its host, from the window down to the skin pictured.
    for (size_t i = chain.size() - 1; i-- > 0;) {
      if (!Place(*chain[i], i == 0)) return false;
    }
    FillFirstPanes();
    return true;
  }

  // Shows the window (and the drop-down list of a combo item) and returns the window to picture.
  ui::Window* Show() {
    window_->ShowWindow(true, true);
    loop_.RunUntilIdle();
    if (!combo_) return window_;
    combo_->ShowDrop(true);
    loop_.RunUntilIdle();
    return combo_->GetDropWindow() ? combo_->GetDropWindow() : window_;
  }

 private:
  const Skin* Find(const std::string& rel) const {
    auto it = skins_.find(rel);
    return it == skins_.end() ? nullptr : &it->second;
  }

  // Puts a pane or an item into its container in the window.
  bool Place(const Skin& s, bool pictured) {
    auto* container = dynamic_cast<ui::Box*>(window_->FindControl(Wide(s.container)));
    if (!container) {
      fprintf(stderr, "uigallery: %s: no box \"%s\" in its host %s\n", s.rel.c_str(), s.container.c_str(),
              s.host.c_str());
      return false;
    }
    ui::Box* first = BuildFragment(s.rel);
    if (!first) {
      fprintf(stderr, "uigallery: %s does not build\n", s.rel.c_str());
      return false;
    }
    if (IsItem(first)) {
      // A list shows its items in a row; the gallery puts in three (the labels stay as the skin
      // has them: the product fills them).
      std::vector<ui::Box*> items{first};
      for (int i = 1; i < 3; ++i)
        if (ui::Box* more = BuildFragment(s.rel)) items.push_back(more);
      auto* combo = dynamic_cast<ui::Combo*>(container);
      for (size_t i = 0; i < items.size(); ++i) {
        items[i]->SetVisible(true);
        if (combo) combo->Add(items[i]);
        else container->AddAt(items[i], i);
      }
      if (combo) combo->SelectItem(0, false);  // the combo shows its first choice
      if (combo && pictured) combo_ = combo;
    } else {
      for (size_t i = 0; i < container->GetCount(); ++i) container->GetItemAt(i)->SetVisible(false);
      first->SetVisible(true);
      container->Add(first);
    }
    for (ui::Control* c = container; c; c = c->GetParent()) c->SetVisible(true);
    built_.push_back(s.rel);
    return true;
  }

  // Every empty container of the built skins gets the pane its host shows when it opens.
  void FillFirstPanes() {
    for (bool placed = true; placed;) {
      placed = false;
      for (const auto& e : skins_) {
        const Skin& s = e.second;
        if (!s.opens_first || std::find(built_.begin(), built_.end(), s.host) == built_.end()) continue;
        if (std::find(built_.begin(), built_.end(), s.rel) != built_.end()) continue;
        auto* container = dynamic_cast<ui::Box*>(window_->FindControl(Wide(s.container)));
        auto* combo = dynamic_cast<ui::Combo*>(container);
        if (!container || (combo ? combo->GetListBox()->GetCount() : container->GetCount()) != 0) continue;
        if (Place(s, false)) placed = true;
      }
    }
  }

  const std::map<std::string, Skin>& skins_;
  nbase::MessageLoop& loop_;
  ui::Window* window_ = nullptr;
  ui::Combo* combo_ = nullptr;
  std::vector<std::string> built_;
};

// The X server's own pixels of a mapped and painted window.
bool GrabScreen(ui::Window* w, nbase::MessageLoop& loop, const std::string& png) {
  uint64_t painted = w->paint_count();
  for (int i = 0; i < 200 && (w->paint_count() == painted || !w->IsNativeMapped()); ++i) {
    loop.RunUntilIdle();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (int i = 0; i < 5; ++i) loop.RunUntilIdle();
  ui::UiRect r = w->GetWindowRect();
  GdkPixbuf* grab = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), r.left, r.top, r.GetWidth(), r.GetHeight());
  if (!grab) return false;
  bool ok = gdk_pixbuf_save(grab, png.c_str(), "png", nullptr, nullptr);
  g_object_unref(grab);
  return ok;
}

void WriteAll(const std::map<std::string, Skin>& skins, const std::string& out_dir, bool gtk, nbase::MessageLoop& loop,
              Result* result) {
  fs::create_directories(out_dir);
  for (const auto& e : skins) {
    const std::string& rel = e.first;  // "qzf/mainframe/mainframe.xml"
    std::string png = rel.substr(0, rel.size() - 4);
    std::replace(png.begin(), png.end(), '/', '_');
    png = out_dir + "/" + png + ".png";
    bool ok = false;
    {
      Stage stage(skins, loop);
      if (stage.Build(rel)) {
        ui::Window* w = stage.Show();
        ok = gtk ? GrabScreen(w, loop, png) : w->Snapshot(png);
      }
    }
    if (ok) ++result->written;
    else ++result->failed;
    printf("%s %s\n", ok ? "wrote" : "FAILED", png.c_str());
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
  std::map<std::string, Skin> skins;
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
    pugi::xml_node root = doc.document_element();
    if (std::string(root.name()) != "Window") continue;
    Skin s;
    s.rel = e.substr(kThemePrefix.size());
    std::string host = root.attribute("host").value();
    size_t hash = host.find('#');
    if (hash != std::string::npos) {
      s.host = host.substr(0, hash);
      s.container = host.substr(hash + 1);
    }
    s.opens_first = root.attribute("opensfirst").as_bool();
    skins[s.rel] = s;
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
