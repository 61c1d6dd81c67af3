// Shows a kit window with a WebKitGTK view whose page calls the client once through the page
// bridge, then closes everything. With the argument "leak" the client's page function also
// loses a copy of the call's value, which LeakSanitizer must still report under the GUI
// suppressions (they name WebKit's one-time initialisers only).
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "browser/cef_control.h"
#include "nbase/base.h"
#include "service_sim.h"
#include "ui/box.h"
#include "ui/global_manager.h"
#include "ui/window.h"
#include "win32/paths.h"
#include "../../support/web_test_driver.h"

namespace {

const char kPage[] = R"HTML(<!doctype html><html><head><meta charset="utf-8"></head><body><p>leak canary</p>
<script>NimCefWebInstance.call('CallCplusLeak', { message: { operation: 'keep', data: 'x'.repeat(4096) } });</script>
</body></html>)HTML";

__attribute__((noinline)) void LosePageValue(const std::string& params) {
  auto* copy = new std::string(params);
  fprintf(stderr, "kept %zu bytes\n", copy->size());
  copy = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const bool leak = argc > 1 && strcmp(argv[1], "leak") == 0;
  char tmpl[] = "/tmp/kestrun_web_leak_XXXXXX";
  if (!mkdtemp(tmpl)) return 2;
  win32::SetMachineRoot(tmpl);
  if (!ui::Screen::UseBackendForTest("gtk")) return 3;
  ui::GlobalManager::Startup(L"resources\\themes\\default\\", false);
  int rc = 0;
  {
    auto loop = std::make_unique<nbase::MessageLoop>(nbase::MessageLoop::kUIMessageLoop);
    ui::test::WebDriver driver([&] { loop->RunUntilIdle(); });
    simsvc::ServiceSim sim;
    if (!sim.Start()) return 4;
    sim.Route("GET", "/t/leak.html", [](const simsvc::Request&) {
      return simsvc::Answer::Bytes(kPage, "text/html; charset=utf-8");
    });
    const std::string base = "http://127.0.0.1:" + std::to_string(sim.HttpPort());
    nim_comp::CefManager::SetAllowedOrigins([base] { return std::vector<std::string>{base}; });

    auto* window = new ui::Window();
    if (!window->Create(nullptr, L"web leak child", WS_POPUP, 0, false, ui::UiRect(100, 100, 500, 400))) return 5;
    auto* root = new ui::VBox();
    auto* web = new nim_comp::CefNativeControl();
    root->Add(web);
    window->AttachDialog(root);
    window->ShowWindow(true, true);
    int calls = 0;
    web->RegisterCppFunc(L"CallCplusLeak", [&](const std::string& params, nim_comp::CefControlBase::ReplyCallback reply) {
      ++calls;
      if (leak) LosePageValue(params);
      reply(false, "{}");
    });
    web->LoadURL(win32::Utf8ToWide(base + "/t/leak.html"));
    if (!driver.Until([&] { return calls > 0; })) rc = 6;
    fprintf(stderr, "page calls %d\n", calls);
    window->Destroy();
    driver.Until([] { return false; }, 30);  // the page closes through its web process
    nim_comp::CefManager::SetAllowedOrigins(nullptr);
    sim.Stop();
  }
  ui::GlobalManager::Shutdown();
  win32::SetMachineRoot("");
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return rc;
}
