// The browser control as a real WebKitGTK view inside a kit window on an X display: pages
// served by the stand-in service over loopback, the page bridge both ways (typed and clicked
// through XTEST), the origin rules (every other navigation cancelled, http and https handed to
// the shell opener), TLS (the test CA accepted after the client's own check, another refused),
// a web process that ends, and the window's picture showing the page.
#include <gtest/gtest.h>
#include <windows.h>

#include <cairo.h>
#include <gdk/gdk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "browser/cef_control.h"
#include "nbase/base.h"
#include "connect_proxy.h"
#include "service_sim.h"
#include "ui/box.h"
#include "ui/global_manager.h"
#include "ui/window.h"
#include "win32/codepage.h"
#include "win32/paths.h"
#include "win32/shellexec.h"
#include "../../support/web_test_driver.h"

namespace {

using nim_comp::CefControlBase;
using nim_comp::CefManager;
using nim_comp::CefNativeControl;

const char* kBridgePage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>bridge</title>
<style>body{margin:0;background:#fafafa;font:16px sans-serif} h1{background:#2a6;color:#fff;margin:0;padding:20px}
input,button{font-size:20px;margin:20px}</style></head>
<body><h1 id="title">桥 bridge page</h1>
<input id="name" autocomplete="off"><button id="go" onclick="send()">登录</button>
<script>
NimCefWebInstance.register('encrypted_data', function (arg) {
  document.getElementById('title').textContent = 'got ' + arg.data;
  return { echo: arg.data };
});
function send() {
  NimCefWebInstance.call('CallCplusLogin',
    { message: { operation: 'encrypt', data: document.getElementById('name').value } },
    function (error, text) { window.reply = [error, text]; });
}
window.callNow = function () { NimCefWebInstance.call('CallCplusLogin', { message: { operation: 'ping' } }); };
window.callOther = function () { NimCefWebInstance.call('NotRegistered', { message: {} }); };
</script></body></html>)HTML";

class WebKitControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* d = getenv("DISPLAY");
    if (!d || !*d) GTEST_SKIP() << "no X display (scripts/test runs this under Xvfb)";
    ASSERT_TRUE(ui::Screen::UseBackendForTest("gtk"));
    char tmpl[] = "/tmp/kestrun_web_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    win32::SetMachineRoot(root_);
    ui::GlobalManager::Startup(L"resources\\themes\\default\\", false);
    loop_ = std::make_unique<nbase::MessageLoop>(nbase::MessageLoop::kUIMessageLoop);
    web_driver_ = std::make_unique<ui::test::WebDriver>([this] { loop_->RunUntilIdle(); });

    simsvc::ServiceSim::Options options;
    options.certs["dev-api.kestrun.com"] = simsvc::CertKind::kUnknownCa;
    sim_ = std::make_unique<simsvc::ServiceSim>(options);
    ASSERT_TRUE(sim_->Start());
    sim_->Route("GET", "/t/bridge.html", [](const simsvc::Request&) {
      return simsvc::Answer::Bytes(kBridgePage, "text/html; charset=utf-8");
    });
    sim_->Route("GET", "/t/bar.html", [](const simsvc::Request&) {
      return simsvc::Answer::Bytes("<!doctype html><body style='margin:0;background:#fafafa'>"
                                   "<div style='width:200px;height:2000px;background:#2a6'></div></body>",
                                   "text/html");
    });
    sim_->Route("GET", "/t/target.html", [](const simsvc::Request&) {
      return simsvc::Answer::Bytes("<!doctype html><p>target</p>", "text/html");
    });
    base_ = "http://127.0.0.1:" + std::to_string(sim_->HttpPort());
    other_ = "https://127.0.0.1:" + std::to_string(sim_->Port("api.kestrun.com"));
    sim_->Route("GET", "/t/redirect", [this](const simsvc::Request&) {
      return simsvc::Answer::Redirect(other_ + "/t/target.html");
    });
    allowed_ = {base_};
    CefManager::SetAllowedOrigins([this] { return allowed_; });
    nim_comp::CefNetworkSettings net;
    net.ca_file = sim_->CaFile();
    CefManager::SetNetworkSettings(net);
  }

  void TearDown() override {
    if (window_) window_->Destroy();
    // The web views' pages close through their web processes: let those answers arrive.
    if (web_driver_) web_driver_->Until([] { return false; }, 30);
    CefManager::SetAllowedOrigins(nullptr);
    if (sim_) sim_->Stop();
    loop_.reset();
    ui::GlobalManager::Shutdown();
    win32::SetMachineRoot("");
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }

  // A kit window with one native browser control filling it below a 40-pixel band.
  CefNativeControl* MakeWindow() {
    window_ = new ui::Window();
    EXPECT_TRUE(window_->Create(nullptr, L"web test", WS_POPUP, 0, false, ui::UiRect(100, 100, 740, 580)));
    auto* root = new ui::VBox();
    root->SetBkColor(L"#FF3050A0");
    auto* band = new ui::Control();
    band->SetFixedHeight(40);
    root->Add(band);
    auto* web = new CefNativeControl();
    root->Add(web);
    window_->AttachDialog(root);
    window_->ShowWindow(true, true);
    web_driver_->Until([this] { return window_->IsNativeMapped(); });
    return web;
  }

  // Loads and waits for the control's answer: "end <status>" or "error <text>".
  std::string Load(CefNativeControl* web, const std::string& url) {
    std::string result;
    web->AttachLoadEnd([&](int status) { result = "end " + std::to_string(status); });
    web->AttachLoadError([&](int, const std::wstring& text, const std::wstring&) {
      result = "error " + win32::WideToUtf8(text);
    });
    web->LoadURL(win32::Utf8ToWide(url));
    web_driver_->Until([&] { return !result.empty(); });
    web->AttachLoadEnd(nullptr);
    web->AttachLoadError(nullptr);
    return result;
  }

  WebKitWebView* View(CefNativeControl* web) { return static_cast<WebKitWebView*>(web->native_view()); }


  bool Logged(const std::string& text) {
    for (const std::wstring& line : ui::GlobalManager::LoggedLines())
      if (win32::WideToUtf8(line).find(text) != std::string::npos) return true;
    return false;
  }

  bool Opened(const std::string& url) {
    for (const win32::ShellExecuteRecord& r : win32::ShellExecuteRecords())
      if (win32::WideToUtf8(r.file) == url) return true;
    return false;
  }

  std::string root_, base_, other_;
  std::vector<std::string> allowed_;
  std::unique_ptr<nbase::MessageLoop> loop_;
  std::unique_ptr<ui::test::WebDriver> web_driver_;
  std::unique_ptr<simsvc::ServiceSim> sim_;
  ui::Window* window_ = nullptr;
};

TEST_F(WebKitControlTest, BridgeRoundTripWithTypedInputAndTheWindowPicture) {
  CefNativeControl* web = MakeWindow();
  std::vector<std::string> calls;
  ASSERT_TRUE(web->RegisterCppFunc(L"CallCplusLogin", [&](const std::string& params, CefControlBase::ReplyCallback reply) {
    calls.push_back(params);
    reply(false, "answer \"quoted\" 中");
  }));
  ASSERT_EQ(Load(web, base_ + "/t/bridge.html"), "end 200");
  ASSERT_NE(View(web), nullptr);

  // Page to client: a person types a name and clicks the button. The keys go to the field only
  // once the web process has focused it; now and then a synthetic click on a freshly mapped view
  // never reaches the page, so the field is clicked until it has the focus (at most three times).
  bool focused = false;
  for (int click = 0; click < 3 && !focused; ++click) {
    ASSERT_TRUE(web_driver_->Click(View(web), "#name"));
    focused = web_driver_->Until([&] {
      return web_driver_->Evaluate(View(web), "document.activeElement && document.activeElement.id") == "\"name\"";
    }, 500);
  }
  ASSERT_TRUE(focused) << "three clicks did not focus the field";
  std::string mouse;
  {
    FILE* p = popen("xdotool getmouselocation 2>/dev/null", "r");
    char buf[256] = {0};
    if (p) {
      size_t n = fread(buf, 1, sizeof(buf) - 1, p);
      buf[n] = 0;
      pclose(p);
    }
    mouse = buf;
  }
  EXPECT_NE(mouse.find("x:" + std::to_string(web_driver_->last_x()) + " y:" + std::to_string(web_driver_->last_y())),
            std::string::npos)
      << mouse;
  web_driver_->Type("Alice'\"");
  EXPECT_TRUE(web_driver_->Until([&] {
    return web_driver_->Evaluate(View(web), "document.getElementById('name').value") == "\"Alice'\\\"\"";
  }, 300)) << web_driver_->Evaluate(View(web), "document.getElementById('name').value");
  ASSERT_TRUE(web_driver_->Click(View(web), "#go"));
  ASSERT_TRUE(web_driver_->Until([&] { return !calls.empty(); }));
  EXPECT_EQ(calls[0], R"({"message":{"operation":"encrypt","data":"Alice'\""}})");
  // The reply reaches the page's callback.
  ASSERT_TRUE(web_driver_->Until([&] { return web_driver_->Evaluate(View(web), "window.reply || null") != "null"; }));
  EXPECT_EQ(web_driver_->Evaluate(View(web), "window.reply"), R"([false,"answer \"quoted\" 中"])");

  // Client to page: the text goes in as an argument, never as script.
  std::vector<std::pair<bool, std::string>> answers;
  const std::wstring hostile = LR"({"data":"x\"');document.title='owned';//</script> 桥"})";
  ASSERT_TRUE(web->CallJSFunction(L"encrypted_data", hostile,
                                  [&](bool error, const std::string& text) { answers.push_back({error, text}); }));
  ASSERT_TRUE(web->CallJSFunction(L"not_registered", L"{}",
                                  [&](bool error, const std::string& text) { answers.push_back({error, text}); }));
  ASSERT_TRUE(web_driver_->Until([&] { return answers.size() == 2; }));
  EXPECT_FALSE(answers[0].first);
  EXPECT_EQ(answers[0].second, R"({"echo":"x\"');document.title='owned';//</script> 桥"})");
  EXPECT_TRUE(answers[1].first);
  EXPECT_EQ(web_driver_->Evaluate(View(web), "document.title"), "\"bridge\"");
  EXPECT_EQ(web_driver_->Evaluate(View(web), "document.getElementById('title').textContent"),
            R"("got x\"');document.title='owned';//</script> 桥")");

  // A call to a name the client has not registered is dropped and logged.
  web_driver_->Evaluate(View(web), "callOther()");
  ASSERT_TRUE(web_driver_->Until([&] { return Logged("unregistered function dropped: NotRegistered"); }));
  EXPECT_EQ(calls.size(), 1u);

  // The kit's picture of the window shows the page in the control's rectangle.
  bool shot = false;
  web->RefreshSnapshot([&](bool ok) { shot = ok; });
  ASSERT_TRUE(web_driver_->Until([&] { return shot; }));
  std::filesystem::path dir = std::filesystem::path(KESTRUN_TEST_BIN_DIR) / ".." / "screenshots";
  std::filesystem::create_directories(dir);
  std::string png = (dir / "web-control.png").string();
  ASSERT_TRUE(window_->Snapshot(png));
  cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
  ASSERT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS);
  cairo_surface_flush(s);
  auto pixel = [&](int x, int y) {
    const unsigned char* row = cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s);
    return reinterpret_cast<const uint32_t*>(row)[x] & 0xFFFFFFu;
  };
  EXPECT_EQ(pixel(10, 10), 0x3050A0u);          // the kit's own band
  EXPECT_EQ(pixel(600, 60), 0x22AA66u);         // the page's heading
  EXPECT_EQ(pixel(600, 400), 0xFAFAFAu);        // the page's background
  cairo_surface_destroy(s);
}

TEST_F(WebKitControlTest, NavigationsOutsideTheAllowedOriginsAreCancelled) {
  CefNativeControl* web = MakeWindow();
  int bridge_calls = 0;
  web->RegisterCppFunc(L"CallCplusLogin", [&](const std::string&, CefControlBase::ReplyCallback) { ++bridge_calls; });
  ASSERT_EQ(Load(web, base_ + "/t/bridge.html"), "end 200");
  const std::string page = base_ + "/t/bridge.html";
  const std::string target = other_ + "/t/target.html";
  struct Row {
    const char* what;
    std::string script;
    std::string opened;  // handed to the shell opener ("" none)
    const char* logged;  // else this log line
  } rows[] = {
      {"other port", "location.href = " + ui::test::WebDriver::Quote(target), target, nullptr},
      {"redirect", "location.href = '/t/redirect'", target, nullptr},
      {"iframe", "(function(){var f=document.createElement('iframe');f.src=" + ui::test::WebDriver::Quote(target) +
                     ";document.body.appendChild(f);})()", target, nullptr},
      {"file", "location.href = 'file:///etc/hostname'", "", nullptr},  // WebKit itself may refuse it first
      {"custom scheme", "location.href = 'kestrun-x://open/thing'", "", "navigation refused (kestrun-x)"},
      {"window.open", "window.open(" + ui::test::WebDriver::Quote(base_ + "/t/target.html?popup") + ") === null",
       "", nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    size_t opened_before = win32::ShellExecuteRecords().size();
    web_driver_->Evaluate(View(web), r.script);
    if (!r.opened.empty()) {
      EXPECT_TRUE(web_driver_->Until([&] { return win32::ShellExecuteRecords().size() > opened_before; }));
      EXPECT_TRUE(Opened(r.opened));
    } else if (r.logged) {
      EXPECT_TRUE(web_driver_->Until([&] { return Logged(r.logged); }));
    }
    web_driver_->WaitForLoad(View(web));
    // Still the page of our origin, with its bridge; nothing of the target was fetched.
    EXPECT_EQ(webkit_web_view_get_uri(View(web)), page);
    EXPECT_EQ(sim_->Count("/t/target.html"), 0);
    web_driver_->Evaluate(View(web), "callNow()");
    EXPECT_TRUE(web_driver_->Until([&] { return bridge_calls > 0; }));
    bridge_calls = 0;
  }
  EXPECT_EQ(sim_->Count("/t/redirect"), 1);

  // A page of an origin the client no longer allows (the local page server went down) may
  // not call the client.
  allowed_ = {other_};
  web_driver_->Evaluate(View(web), "callNow()");
  EXPECT_TRUE(web_driver_->Until([&] { return Logged("page of another origin dropped"); }));
  EXPECT_EQ(bridge_calls, 0);
  // And the client's own load of it is cancelled.
  web->LoadURL(win32::Utf8ToWide(page));
  web_driver_->Until([&] { return Opened(page); });
  EXPECT_TRUE(Opened(page));
}

TEST_F(WebKitControlTest, CertificatesAreAcceptedOnlyWhenTheyVerifyAgainstTheCaFile) {
  CefNativeControl* web = MakeWindow();
  const std::string good = "https://127.0.0.1:" + std::to_string(sim_->Port("www.kestrun.com"));
  const std::string bad = "https://127.0.0.1:" + std::to_string(sim_->Port("dev-api.kestrun.com"));
  allowed_ = {good, bad};
  EXPECT_EQ(Load(web, good + "/t/bridge.html"), "end 200");
  EXPECT_EQ(web_driver_->Evaluate(View(web), "typeof NimCefWebInstance"), "\"object\"");
  std::string refused = Load(web, bad + "/t/bridge.html");
  EXPECT_EQ(refused.rfind("error", 0), 0u) << refused;
  EXPECT_FALSE(web->IsPageLoaded());
  EXPECT_EQ(sim_->Count("/t/bridge.html"), 1);  // the good host's page only: nothing was served under the bad one
}

TEST_F(WebKitControlTest, ServiceHostNamesGoThroughTheProxyWhichRefusesOtherHosts) {
  simsvc::ConnectProxy proxy;
  ASSERT_TRUE(proxy.Start({{"www.kestrun.com:443", sim_->Port("www.kestrun.com")}}));
  nim_comp::CefNetworkSettings net;
  net.ca_file = sim_->CaFile();
  net.web_proxy = proxy.Url();
  CefManager::SetNetworkSettings(net);
  allowed_ = {"https://www.kestrun.com", "https://elsewhere.kestrun.test"};
  CefNativeControl* web = MakeWindow();
  EXPECT_EQ(Load(web, "https://www.kestrun.com/t/bridge.html"), "end 200");
  EXPECT_EQ(web_driver_->Evaluate(View(web), "location.origin"), "\"https://www.kestrun.com\"");
  std::string other = Load(web, "https://elsewhere.kestrun.test/t/bridge.html");
  // The proxy's refusal reaches the view as its answer to CONNECT (or a failed load).
  EXPECT_TRUE(other == "end 403" || other.rfind("error", 0) == 0) << other;
  std::vector<std::string> refused = proxy.Refused();
  EXPECT_NE(std::find(refused.begin(), refused.end(), "elsewhere.kestrun.test:443"), refused.end());
  // The view goes before the proxy does.
  window_->Destroy();
  window_ = nullptr;
  web_driver_->Until([] { return false; }, 10);
  nim_comp::CefNetworkSettings direct;
  direct.ca_file = sim_->CaFile();
  CefManager::SetNetworkSettings(direct);
  proxy.Stop();
}

TEST_F(WebKitControlTest, AWebProcessThatEndsIsALoadError) {
  CefNativeControl* web = MakeWindow();
  ASSERT_EQ(Load(web, base_ + "/t/bridge.html"), "end 200");
  std::string error;
  web->AttachLoadError([&](int, const std::wstring& text, const std::wstring&) { error = win32::WideToUtf8(text); });
  webkit_web_view_terminate_web_process(View(web));
  ASSERT_TRUE(web_driver_->Until([&] { return !error.empty(); }));
  EXPECT_EQ(error, "web process ended");
  EXPECT_FALSE(web->IsPageLoaded());
  EXPECT_FALSE(web->CallJSFunction(L"encrypted_data", L"{}", nullptr));
  // A new load brings a new web process.
  EXPECT_EQ(Load(web, base_ + "/t/bridge.html"), "end 200");
}

// The window's picture shows the page as laid out at the control's present size, also when the
// control grew after the page was drawn (the picture taken then was stretched before).
TEST_F(WebKitControlTest, TheWindowPictureFollowsTheControlsSize) {
  CefNativeControl* web = MakeWindow();
  ASSERT_EQ(Load(web, base_ + "/t/bar.html"), "end 200");
  bool shot = false;
  web->RefreshSnapshot([&](bool ok) { shot = ok; });
  ASSERT_TRUE(web_driver_->Until([&] { return shot; }));
  window_->SetPos(ui::UiRect(100, 100, 1380, 580), false, SWP_NOZORDER);
  std::string png = root_ + "/grown.png";
  auto pixel_at_300 = [&] {
    EXPECT_TRUE(window_->Snapshot(png));
    cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
    cairo_surface_flush(s);
    const unsigned char* row = cairo_image_surface_get_data(s) + 200 * cairo_image_surface_get_stride(s);
    uint32_t p = reinterpret_cast<const uint32_t*>(row)[300] & 0xFFFFFFu;
    cairo_surface_destroy(s);
    return p;
  };
  // The 200-pixel bar stays 200 pixels wide: at x 300 the page's background.
  EXPECT_TRUE(web_driver_->Until([&] { return pixel_at_300() == 0xFAFAFAu; }, 300)) << std::hex << pixel_at_300();
  EXPECT_EQ(pixel_at_300(), 0xFAFAFAu);
}

// Between a resize and the page's next picture, the window's picture shows the view's
// background where the page goes, never the old picture stretched over the new size; the
// picture that comes is of the page laid out at the new size, in device pixels.
TEST_F(WebKitControlTest, APictureOfAnotherSizeIsNeverStretchedOverTheControl) {
  CefNativeControl* web = MakeWindow();
  ASSERT_EQ(Load(web, base_ + "/t/bar.html"), "end 200");
  bool shot = false;
  web->RefreshSnapshot([&](bool ok) { shot = ok; });
  ASSERT_TRUE(web_driver_->Until([&] { return shot; }));
  auto pixel = [&](cairo_surface_t* s, int x, int y) {
    cairo_surface_flush(s);
    return reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s))[x];
  };
  cairo_surface_t* before = window_->RenderToSurface();
  EXPECT_EQ(pixel(before, 100, 200) & 0xFFFFFFu, 0x22AA66u) << "the page's bar at its place";
  cairo_surface_destroy(before);
  // Twice as wide: a stretched picture would draw the bar up to x 400.
  window_->SetPos(ui::UiRect(100, 100, 1380, 580), false, SWP_NOZORDER);
  cairo_surface_t* now = window_->RenderToSurface();
  EXPECT_EQ(pixel(now, 300, 200), web->ViewBackground()) << std::hex << pixel(now, 300, 200);
  cairo_surface_destroy(now);
  shot = false;
  bool ok = false;
  web->RefreshSnapshot([&](bool got) {
    shot = true;
    ok = got;
  });
  ASSERT_TRUE(web_driver_->Until([&] { return shot; }));
  ASSERT_TRUE(ok);
  cairo_surface_t* after = window_->RenderToSurface();
  EXPECT_EQ(pixel(after, 100, 200) & 0xFFFFFFu, 0x22AA66u);
  EXPECT_EQ(pixel(after, 300, 200) & 0xFFFFFFu, 0xFAFAFAu);
  cairo_surface_destroy(after);
  EXPECT_EQ(web_driver_->Evaluate(static_cast<WebKitWebView*>(web->native_view()), "innerWidth"), "1280");
}

// A hidden view has nothing to picture: the request says so at once.
TEST_F(WebKitControlTest, AHiddenViewAnswersThatItHasNoPicture) {
  CefNativeControl* web = MakeWindow();
  ASSERT_EQ(Load(web, base_ + "/t/bar.html"), "end 200");
  web->SetVisible(false);
  bool shot = false, ok = true;
  web->RefreshSnapshot([&](bool got) {
    shot = true;
    ok = got;
  });
  EXPECT_TRUE(shot);
  EXPECT_FALSE(ok);
}

}  // namespace
