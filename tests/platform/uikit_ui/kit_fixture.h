// A fresh kit per test: a program folder in a temporary machine, its "resources\" folder with a
// small global.xml, a UI loop on this thread driven by a virtual clock, and the test driver.
#pragma once
#include <gtest/gtest.h>
#include <cairo.h>
#include <stdlib.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "nbase/base.h"
#include "ui/builder.h"
#include "ui/controls.h"
#include "ui/global_manager.h"
#include "ui/rich_edit.h"
#include "ui/window.h"
#include "../../support/scoped_machine_root.h"
#include "../../support/ui_test_driver.h"

namespace kit_test {

inline const char* kGlobalXml = R"(<?xml version="1.0" encoding="utf-8"?>
<Global>
  <Font id="system_12" name="system" size="12" default="true"/>
  <Font id="system_14" name="system" size="14"/>
  <Font id="system_underline_14" name="system" size="14" underline="true"/>
  <TextColor name="white" value="#FFFFFFFF"/>
  <TextColor name="accent" value="#FF00FFEE"/>
  <TextColor name="ground" value="#FF16171D"/>
  <TextColor name="warning" value="#FFFFC43B"/>
  <TextColor name="white50" value="#80FFFFFF"/>
  <Class name="btn_accent" value="bkcolor=&quot;accent&quot; normaltextcolor=&quot;ground&quot; height=&quot;30&quot;"/>
</Global>
)";

class KitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pixel and geometry checks here are of the virtual screen, whatever display the shell has.
    setenv("KESTRUN_UI_BACKEND", "headless", 1);
    ASSERT_FALSE(root_.empty());
    app_ = machine_.SetProgram(L"Z:" + win32::Utf8ToWide(root_ + "/app") + L"\\Kestrun.exe");
    theme_ = app_ + "/resources/themes/default";
    std::filesystem::create_directories(theme_);
    Write("global.xml", kGlobalXml);
    ui::GlobalManager::Startup(L"resources\\themes\\default\\", false);
    ui::GlobalManager::LoadGlobalResource();
    loop_ = std::make_unique<nbase::MessageLoop>(nbase::MessageLoop::kUIMessageLoop, &clock_);
    driver_ = std::make_unique<ui::test::Driver>(loop_.get(), &clock_);
  }
  void TearDown() override {
    while (!ui::Window::AllWindows().empty()) ui::Window::AllWindows().front()->Destroy();
    loop_->RunUntilIdle();
    driver_.reset();
    loop_.reset();
    ui::GlobalManager::SetDpiScale(100);
    ui::GlobalManager::SetAdaptDpi(false);
    ui::GlobalManager::Shutdown();
  }

  // Writes a file below the theme folder.
  void Write(const std::string& rel, const std::string& bytes) {
    std::string p = theme_ + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
  }

  // Writes a PNG of w x h filled by `fill(x, y)` -> 0xAARRGGBB below the theme folder.
  void WritePng(const std::string& rel, int w, int h, const std::function<uint32_t(int, int)>& fill) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_surface_flush(s);
    unsigned char* d = cairo_image_surface_get_data(s);
    int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        uint32_t c = fill(x, y);
        uint32_t a = c >> 24;
        uint32_t r = ((c >> 16) & 0xFF) * a / 255, g = ((c >> 8) & 0xFF) * a / 255, b = (c & 0xFF) * a / 255;
        reinterpret_cast<uint32_t*>(d + y * stride)[x] = (a << 24) | (r << 16) | (g << 8) | b;
      }
    cairo_surface_mark_dirty(s);
    std::string p = theme_ + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    cairo_surface_write_to_png(s, p.c_str());
    cairo_surface_destroy(s);
  }

  kestest::ScopedMachineRoot machine_{"kit"};
  std::string root_ = machine_.path(), app_, theme_;
  nbase::ManualTickClock clock_;
  std::unique_ptr<nbase::MessageLoop> loop_;
  std::unique_ptr<ui::test::Driver> driver_;
};

// A window built from a skin file below the theme folder.
class SkinWnd : public ui::WindowImplBase {
 public:
  SkinWnd(std::wstring folder, std::wstring file, std::wstring cls = L"SkinWnd")
      : folder_(std::move(folder)), file_(std::move(file)), cls_(std::move(cls)) {}
  std::wstring GetSkinFolder() override { return folder_; }
  std::wstring GetSkinFile() override { return file_; }
  std::wstring GetWindowClassName() const override { return cls_; }
  LRESULT OnClose(UINT, WPARAM, LPARAM, BOOL& handled) override {
    ++close_requests;
    handled = veto_close ? TRUE : FALSE;
    return 0;
  }
  LRESULT OnKillFocus(UINT, WPARAM, LPARAM, BOOL& handled) override {
    ++kill_focus;
    handled = FALSE;
    return 0;
  }
  LRESULT OnSetFocus(UINT, WPARAM, LPARAM, BOOL& handled) override {
    ++set_focus;
    handled = FALSE;
    return 0;
  }
  void OnFinalMessage(HWND hwnd) override {
    if (final_count) ++*final_count;
    WindowImplBase::OnFinalMessage(hwnd);
  }
  bool veto_close = false;
  int close_requests = 0, kill_focus = 0, set_focus = 0;
  int* final_count = nullptr;

 private:
  std::wstring folder_, file_, cls_;
};

// Reads one pixel of a surface as 0xAARRGGBB (un-premultiplied).
inline uint32_t Pixel(cairo_surface_t* s, int x, int y) {
  unsigned char* d = cairo_image_surface_get_data(s);
  uint32_t p = reinterpret_cast<uint32_t*>(d + y * cairo_image_surface_get_stride(s))[x];
  uint32_t a = p >> 24;
  if (a == 0) return 0;
  uint32_t r = ((p >> 16) & 0xFF) * 255 / a, g = ((p >> 8) & 0xFF) * 255 / a, b = (p & 0xFF) * 255 / a;
  return (a << 24) | (std::min(r, 255u) << 16) | (std::min(g, 255u) << 8) | std::min(b, 255u);
}

}  // namespace kit_test
