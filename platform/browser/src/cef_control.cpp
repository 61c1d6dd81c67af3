#include "browser/cef_control.h"

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "nbase/message_loop.h"
#include "ui/driver_server.h"
#include "ui/global_manager.h"
#include "ui/render.h"
#include "ui/window.h"
#include "win32/fail_calls.h"

namespace nim_comp {

CefManager* CefManager::GetInstance() {
  static CefManager* m = new CefManager();
  return m;
}

void CefManager::AddCefDllToPath() {
  std::wstring folder = win32::ModuleFolder() + L"cef";
  std::string linux_folder = win32::MapPath(folder);
  if (!std::filesystem::is_directory(linux_folder)) {
    // This check runs before the UI thread's loop exists: the box gets a UI loop of its own, as
    // Windows runs a message box's own loop, and the test driver is served on it when asked for.
    std::unique_ptr<nbase::MessageLoop> loop;
    if (!nbase::MessageLoop::current()) loop = std::make_unique<nbase::MessageLoop>(nbase::MessageLoop::kUIMessageLoop);
    ui::Window::InstallWindowSystem();  // MessageBoxW reaches the kit's box
    bool served = loop && ui::DriverServer::StartFromEnvironment();
    MessageBoxW(nullptr, (L"找不到浏览器组件目录: " + folder).c_str(), L"Kestrun", MB_OK | MB_ICONERROR);
    if (served) ui::DriverServer::Stop();
    loop.reset();
    exit(0);
  }
  const char* path = getenv("PATH");
  std::string p = linux_folder + (path ? ":" + std::string(path) : "");
  setenv("PATH", p.c_str(), 1);
  setenv("ComSpec", (linux_folder + "/dummy_cmd.exe").c_str(), 1);
}

bool CefManager::Initialize(const std::wstring& app_data_dir, CefSettings& settings, bool offscreen) {
  if (win32::ShouldFailCall("CefInitialize")) return false;
  (void)settings;
  data_folder_ = app_data_dir;
  offscreen_ = offscreen;
  initialized_ = true;
  return true;
}

void CefManager::UnInitialize() { initialized_ = false; }

void CefControlBase::SetAttribute(const std::wstring& name, const std::wstring& value) {
  if (name == L"url") {
    url_ = value;
    RememberAttribute(name, value);
    return;
  }
  ui::Control::SetAttribute(name, value);
}

void CefControlBase::PaintText(ui::Canvas& canvas) {
  canvas.FillRect(rect_, 0xFF20202F);
  canvas.DrawText(url_.empty() ? L"(web page)" : url_, rect_, ui::GlobalManager::GetPangoFont(L""),
                  0xFF888888, ui::DT_CENTER_ | ui::DT_VCENTER_ | ui::DT_SINGLELINE_ | ui::DT_END_ELLIPSIS_, false);
}

}  // namespace nim_comp
