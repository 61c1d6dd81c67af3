// The headless browser control: real HTTPS fetches from the stand-in service on loopback (TLS
// verified against its CA), load end and error on the loop that asked, only the latest load
// reported, the before-navigate veto, the page bridge in both directions, and what the control
// draws without a picture of its page.
#include <cairo.h>
#include <gtest/gtest.h>

#include <string>

#include "browser/cef_control.h"
#include "win32/codepage.h"
#include "nbase/message_loop.h"
#include "ui/render.h"
#include "service_sim.h"

namespace {

using nim_comp::CefControl;
using nim_comp::CefControlBase;
using nim_comp::CefManager;

class CefControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    simsvc::ServiceSim::Options options;
    options.certs["dev-api.kestrun.com"] = simsvc::CertKind::kWrongName;
    sim_ = std::make_unique<simsvc::ServiceSim>(options);
    ASSERT_TRUE(sim_->Start());
    nim_comp::CefNetworkSettings net;
    net.ca_file = sim_->CaFile();
    net.connect_to = sim_->ConnectTo();
    net.timeout_ms = 10000;
    CefManager::SetNetworkSettings(net);
  }
  void TearDown() override {
    EXPECT_TRUE(CefManager::WaitForFetches(10000));
    loop_.RunUntilIdle();
    CefControlBase::SetJsCallHook(nullptr);
    sim_->Stop();
  }
  // Loads and runs the loop until the control reports; "end <status>" or "error".
  std::string Load(CefControl& c, const std::wstring& url) {
    std::string result;
    c.AttachLoadEnd([&](int status) { result = "end " + std::to_string(status); });
    c.AttachLoadError([&](int, const std::wstring&, const std::wstring& failed) {
      result = "error";
      EXPECT_EQ(failed, url);
    });
    c.LoadURL(url);
    loop_.RunUntil([&] { return !result.empty(); });
    return result;
  }

  nbase::MessageLoop loop_;
  std::unique_ptr<simsvc::ServiceSim> sim_;
};

TEST_F(CefControlTest, LoadsTheServicePagesAndReportsFailures) {
  struct Row {
    std::wstring url;
    std::string expected;
  } rows[] = {
      {L"https://www.kestrun.com/web/banner.html?lang=zh_CN&timestamp=1", "end 200"},
      {L"https://www.kestrun.com/announcement.html?timestamp=5", "end 200"},
      {L"https://www.kestrun.com/web/no_such_page.html", "end 404"},
      {L"https://dev-api.kestrun.com/web/banner.html", "error"},  // certificate names another host
      {L"file:///etc/passwd", "error"},
      {L"javascript:alert(1)", "error"},
  };
  for (const Row& r : rows) {
    CefControl c;
    EXPECT_EQ(Load(c, r.url), r.expected) << win32::WideToUtf8(r.url);
    EXPECT_EQ(c.GetURL(), r.url);
    EXPECT_EQ(c.IsPageLoaded(), r.expected.rfind("end", 0) == 0);
  }
  CefControl banner;
  ASSERT_EQ(Load(banner, L"https://www.kestrun.com/web/banner.html"), "end 200");
  EXPECT_NE(banner.GetPageText().find("CallCplusBanner"), std::string::npos);
  EXPECT_EQ(sim_->Count("/web/banner.html"), 2);
}

TEST_F(CefControlTest, OnlyTheLatestLoadIsReportedAndADeadControlHearsNothing) {
  CefControl c;
  int ends = 0, errors = 0;
  c.AttachLoadEnd([&](int) { ++ends; });
  c.AttachLoadError([&](int, const std::wstring&, const std::wstring&) { ++errors; });
  // The first load fails (a host the service does not serve), but it was replaced before it
  // could report: only the second one is heard.
  c.LoadURL(L"https://elsewhere.example/page.html");
  c.LoadURL(L"https://www.kestrun.com/announcement.html");
  ASSERT_TRUE(CefManager::WaitForFetches(10000));
  loop_.RunUntilIdle();
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(c.load_count(), 1);
  EXPECT_NE(c.GetPageText().find("showcontent"), std::string::npos);

  auto* gone = new CefControl();
  bool heard = false;
  gone->AttachLoadEnd([&](int) { heard = true; });
  gone->LoadURL(L"https://www.kestrun.com/web/banner.html");
  delete gone;
  ASSERT_TRUE(CefManager::WaitForFetches(10000));
  loop_.RunUntilIdle();
  EXPECT_FALSE(heard);
}

TEST_F(CefControlTest, BeforeNavigateMayRefuseAPageNavigation) {
  CefControl c;
  std::vector<std::wstring> asked;
  c.AttachBeforeNavigate([&](const std::wstring& url, bool) {
    asked.push_back(url);
    return url.find(L"www.kestrun.com") != std::wstring::npos;
  });
  EXPECT_FALSE(c.RaiseNavigation(L"https://elsewhere.example/x.html"));
  EXPECT_EQ(c.GetURL(), L"");
  EXPECT_TRUE(c.RaiseNavigation(L"https://www.kestrun.com/web/banner.html"));
  EXPECT_EQ(c.GetURL(), L"https://www.kestrun.com/web/banner.html");
  EXPECT_EQ(asked.size(), 2u);
}

// Without a picture of its page (headless, or before the view drew it) the control draws what
// the view shows before a page: its background, the control's own colour or the interface's
// deepest ground. Never the address: addresses carry account tokens.
TEST_F(CefControlTest, WithoutAPictureTheViewsBackgroundAndNoAddressIsDrawn) {
  struct Row {
    const wchar_t* bkcolor;
    ui::UiColor ground;
  } rows[] = {{L"", CefControlBase::kViewBackground}, {L"#FF203040", 0xFF203040}};
  for (const Row& r : rows) {
    CefControl c;
    c.SetAttribute(L"url", L"https://www.kestrun.com/web/personal.html?account_token=tok-secret");
    if (*r.bkcolor) c.SetBkColor(r.bkcolor);
    c.SetPos(ui::UiRect(0, 0, 320, 40));
    EXPECT_EQ(c.ViewBackground(), r.ground);
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 320, 40);
    cairo_t* cr = cairo_create(s);
    {
      ui::Canvas canvas(cr);
      c.Paint(canvas, ui::UiRect(0, 0, 320, 40));
    }
    cairo_destroy(cr);
    cairo_surface_flush(s);
    int other = 0;
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 320; ++x)
        other += reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s))[x] !=
                 r.ground;
    EXPECT_EQ(other, 0) << "pixels other than the view's background (the address drawn?)";
    cairo_surface_destroy(s);
  }
}

TEST_F(CefControlTest, PageBridgeBothWays) {
  CefControl c;
  std::vector<std::wstring> hooked;
  CefControlBase::SetJsCallHook([&](CefControlBase*, const CefControlBase::JsCall& call) {
    hooked.push_back(call.function + L"|" + call.params);
    if (call.reply) call.reply(false, "{\"ok\":1}");
  });
  // Before a page is loaded nothing can be called.
  EXPECT_FALSE(c.CallJSFunction(L"ClientReady", L"{}", nullptr));
  ASSERT_EQ(Load(c, L"https://www.kestrun.com/announcement.html"), "end 200");
  std::string reply;
  EXPECT_TRUE(c.CallJSFunction(L"showcontent", L"{\"data\":\"x\"}", [&](bool err, const std::string& r) {
    reply = err ? "error" : r;
  }));
  EXPECT_EQ(reply, "{\"ok\":1}");
  ASSERT_EQ(c.js_calls().size(), 1u);
  EXPECT_EQ(c.js_calls()[0].function, L"showcontent");
  EXPECT_EQ(hooked, std::vector<std::wstring>{L"showcontent|{\"data\":\"x\"}"});

  std::string got;
  EXPECT_FALSE(c.RaisePageCall(L"CallCplusBanner", "{}"));
  EXPECT_TRUE(c.RegisterCppFunc(L"CallCplusBanner", [&](const std::string& params, CefControlBase::ReplyCallback r) {
    got = params;
    r(false, "{}");
  }));
  EXPECT_FALSE(c.RegisterCppFunc(L"CallCplusBanner", [](const std::string&, CefControlBase::ReplyCallback) {}));
  EXPECT_TRUE(c.RaisePageCall(L"CallCplusBanner", "{\"message\":{}}"));
  EXPECT_EQ(got, "{\"message\":{}}");
  c.UnRegisterCppFunc(L"CallCplusBanner");
  EXPECT_FALSE(c.RaisePageCall(L"CallCplusBanner", "{}"));

  EXPECT_FALSE(c.IsAttachedDevTools());
  EXPECT_TRUE(c.AttachDevTools(nullptr));
  EXPECT_TRUE(c.IsAttachedDevTools());
  c.DetachDevTools();
  EXPECT_FALSE(c.IsAttachedDevTools());
}

}  // namespace
