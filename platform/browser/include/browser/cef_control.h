// nim_comp::CefManager, CefControl, CefNativeControl: the browser runtime and its controls.
//
// This slice: the runtime's start-up order (the "cef" folder beside the executable, put in
// front of PATH; Initialize and Shutdown, which fail on request through KESTRUN_FAIL_CALLS
// "CefInitialize"), off-screen rendering off, and controls that keep their URL and draw a
// placeholder. UI thread only.
#pragma once
#include <string>
#include "ui/controls.h"

namespace nim_comp {

struct CefSettings {
  int size = sizeof(CefSettings);
  std::wstring locale;
  std::wstring accept_language_list;
};

class CefManager {
 public:
  static CefManager* GetInstance();
  // Puts "<program folder>\cef" in front of PATH and sets ComSpec to its "dummy_cmd.exe"; when
  // the folder is missing: a message box, then the process ends (exit code 0).
  void AddCefDllToPath();
  bool Initialize(const std::wstring& app_data_dir, CefSettings& settings, bool is_enable_offset_render);
  void UnInitialize();
  bool IsEnableOffsetRender() const { return offscreen_; }
  bool IsInitialized() const { return initialized_; }
  std::wstring GetDataFolder() const { return data_folder_; }

 private:
  bool offscreen_ = false;
  bool initialized_ = false;
  std::wstring data_folder_;
};

class CefControlBase : public ui::Control {
 public:
  virtual void LoadURL(const std::wstring& url) { url_ = url; Invalidate(); }
  const std::wstring& GetURL() const { return url_; }
  void SetAttribute(const std::wstring& name, const std::wstring& value) override;
  void PaintText(ui::Canvas& canvas) override;  // a placeholder naming the page

 protected:
  std::wstring url_;
};

class CefControl : public CefControlBase {
 public:
  std::wstring GetType() const override { return L"CefControl"; }
  void SetDeviceScaleFactor(double f) { scale_ = f; }
  double device_scale_factor() const { return scale_; }

 private:
  double scale_ = 1.0;
};

class CefNativeControl : public CefControlBase {
 public:
  std::wstring GetType() const override { return L"CefNativeControl"; }
};

}  // namespace nim_comp
