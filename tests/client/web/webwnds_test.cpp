// The account web windows in process: the main window's openers load the service's pages from
// the stand-in service (headless browser control over verified HTTPS), the load end shows the
// window and registers its page function, and the tests call that function as the page would.
// Effects are read from the windows, the account record and file, the service's request
// counts and the page-function calls the client made. Delays run on the virtual clock.
#include <gtest/gtest.h>
#include <json/json.h>
#include <windows.h>

#include "../ui/mainframe_fixture.h"
#include "datacenter/cprotohelper.h"
#include "ui/cleftnavigationbarpane.h"
#include "web/ccenterwnd.h"
#include "web/cloginwnd.h"
#include "web/cnorealnameauthorwnd.h"
#include "web/crealnameauthorwnd.h"
#include "web/crechargewnd.h"
#include "web/crecommendrechargewnd.h"
#include "web/crepurchasewnd.h"
#include "../ui/mainframe_access.h"

namespace {

using mftest::Drain;
using mftest::Occurrences;
using mftest::ReadBytes;

enum Kind { kCenter, kRealName, kNoRealName, kRecharge, kPackage, kRepurchase };
const char* KindName(Kind k) {
  static const char* names[] = {"centre", "realname", "norealname", "recharge", "package", "repurchase"};
  return names[k];
}

class WebWndTest : public mftest::MainFrameTest {
 protected:
  void SetUp() override {
    MainFrameTest::SetUp();
    if (HasFatalFailure()) return;
    SignIn("tok");
  }

  // The main window as the user sees it after a login: visible, signed in.
  CMainFrameHost* Main() {
    CMainFrameHost* main = MakeMain();
    main->ShowWindow(true, false);
    main->AfterLogin();
    return main;
  }

  // Lets the Proto thread answer (the openers' web tokens), the page fetches finish and the
  // loop deliver their ends.
  void Settle(ui::test::Driver& d) {
    for (int i = 0; i < 3; ++i) {
      Drain(THREAD_PROTO);
      d.Idle();
      nim_comp::CefManager::WaitForFetches(10000);
      d.Idle();
    }
  }

  CWebWndBase* Slot(CMainFrameHost* main, Kind k) {
    switch (k) {
      case kCenter: return Panes(main).m_pCenterWnd;
      case kRealName: return Panes(main).m_pRealNameWnd;
      case kNoRealName: return Panes(main).m_pNoRealNameWnd;
      case kRecharge: return Panes(main).m_pRechargeWnd;
      case kPackage: return Panes(main).m_pRecommendRechargeWnd;
      case kRepurchase: return Panes(main).m_pRepurchaseWnd;
    }
    return nullptr;
  }
  static const wchar_t* Bridge(Kind k) {
    return (k == kCenter || k == kRealName || k == kNoRealName) ? L"CallCplusCenter" : L"CallCplusRecharge";
  }

  // Opens a window through the main window's opener and lets its page load and show.
  CWebWndBase* Open(CMainFrameHost* main, Kind k, ui::test::Driver& d) {
    switch (k) {
      case kCenter: main->ShowCenterWnd(); break;
      case kRealName: main->ShowRealNameAuthorWnd(); break;
      case kNoRealName: main->ShowNoRealNameAuthorWnd(); break;
      case kRecharge: main->ShowRechargeWnd(std::string()); break;
      case kPackage: main->ShowRecommendRechargeWnd(); break;
      case kRepurchase: main->ShowRepurchaseWnd(); break;
    }
    Settle(d);
    d.Advance(200);  // the delayed show steps
    return Slot(main, k);
  }

  static std::string Call(const std::string& verb, const std::string& fields = "") {
    return "{\"message\":{\"operation\":\"" + verb + "\"" + (fields.empty() ? "" : "," + fields) + "}}";
  }

  static std::wstring LastCallName(CWebWndBase* w) {
    const auto& calls = w->GetBrowser()->js_calls();
    return calls.empty() ? L"" : calls.back().function;
  }
  static std::string LastCallData(CWebWndBase* w) {
    const auto& calls = w->GetBrowser()->js_calls();
    if (calls.empty()) return "<none>";
    Json::Value v;
    Json::Reader().parse(win32::WideToUtf8(calls.back().params), v);
    return v["data"].asString();
  }
  static SIZE WindowSize(CWebWndBase* w) {
    RECT r{};
    ::GetWindowRect(w->GetHWND(), &r);
    return SIZE{r.right - r.left, r.bottom - r.top};
  }
};

// ------------------------------------------------------------------ frame and show

TEST_F(WebWndTest, EachWindowLoadsItsPageShowsOverTheDisabledMainWindowAndRegistersItsFunction) {
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = Main();
    struct Row {
      Kind kind;
      const wchar_t* page;
      const wchar_t* skin_cef;
    } rows[] = {{kCenter, L"personal.html", L"center_cef_control"},
                {kRealName, L"authentication.html", L"center_cef_control"},
                {kNoRealName, L"authentication.html", L"center_cef_control"},
                {kRecharge, L"recharge.html", L"recharge_cef_control"},
                {kPackage, L"RecommendedPackage.html", L"recharge_cef_control"},
                {kRepurchase, L"redEnvelope.html", L"recharge_cef_control"}};
    for (const Row& r : rows) {
      SCOPED_TRACE(KindName(r.kind));
      CWebWndBase* w = Open(main, r.kind, d);
      ASSERT_NE(w, nullptr);
      ASSERT_NE(w->GetBrowser(), nullptr);
      EXPECT_EQ(w->GetBrowser(), w->FindControl(r.skin_cef));
      EXPECT_EQ(w->GetPageName(), r.page);
      EXPECT_TRUE(w->GetBrowser()->IsPageLoaded());
      EXPECT_TRUE(w->IsWindowVisible());
      EXPECT_TRUE(w->IsBrowserVisible());
      EXPECT_FALSE(main->IsWindowEnabled());
      EXPECT_TRUE(w->GetBrowser()->IsCppFuncRegistered(Bridge(r.kind)));
      // The page closes it: the main window is enabled again and forgets the window.
      EXPECT_TRUE(w->GetBrowser()->RaisePageCall(Bridge(r.kind), Call("close")));
      d.Advance(400);  // the unverified real-name window closes 300 ms after "close"
      d.Idle();
      EXPECT_EQ(Slot(main, r.kind), nullptr);
      EXPECT_TRUE(main->IsWindowEnabled());
    }
  });
}

TEST_F(WebWndTest, RechargeAndPackageShowOnlyAfterTheirDelayAndNotOverAHiddenMainWindow) {
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = Main();
    main->ShowRechargeWnd(std::string());
    Settle(d);
    CRechargeWnd* w = Panes(main).m_pRechargeWnd;
    ASSERT_NE(w, nullptr);
    EXPECT_FALSE(w->IsWindowVisible());
    d.Advance(79);
    EXPECT_FALSE(w->IsWindowVisible());
    d.Advance(2);
    EXPECT_TRUE(w->IsWindowVisible());
    EXPECT_TRUE(w->m_bShown);
    w->Close(1);
    d.Idle();
    // The main window hidden at the load end: the window stays hidden.
    main->ShowWindow(false, false);
    main->ShowRecommendRechargeWnd();
    Settle(d);
    d.Advance(500);
    ASSERT_NE(Panes(main).m_pRecommendRechargeWnd, nullptr);
    EXPECT_FALSE(Panes(main).m_pRecommendRechargeWnd->IsWindowVisible());
    EXPECT_FALSE(Panes(main).m_pRecommendRechargeWnd->m_bShowOnLoad);
  });
}

// "chargeright" in the package window: the recharge window, owned by the main window, shows
// over the package window and disables it; closed by its page, it hands the package window back
// enabled and active, the main window staying disabled under the package window.
TEST_F(WebWndTest, RechargeOverThePackageWindowDisablesItUntilItCloses) {
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = Main();
    CWebWndBase* package = Open(main, kPackage, d);
    ASSERT_NE(package, nullptr);
    ASSERT_TRUE(package->IsWindowVisible());
    EXPECT_TRUE(package->GetBrowser()->RaisePageCall(L"CallCplusRecharge", Call("chargeright")));
    Settle(d);
    d.Advance(200);
    CRechargeWnd* recharge = Panes(main).m_pRechargeWnd;
    ASSERT_NE(recharge, nullptr);
    ASSERT_EQ(Panes(main).m_pRecommendRechargeWnd, package);
    EXPECT_TRUE(recharge->IsWindowVisible());
    EXPECT_EQ(recharge->GetOwnerHWND(), main->GetHWND());
    EXPECT_FALSE(package->IsWindowEnabled());
    EXPECT_FALSE(main->IsWindowEnabled());
    EXPECT_EQ(::GetActiveWindow(), recharge->GetHWND());

    EXPECT_TRUE(recharge->GetBrowser()->RaisePageCall(L"CallCplusRecharge", Call("close")));
    d.Advance(400);
    d.Idle();
    EXPECT_EQ(Panes(main).m_pRechargeWnd, nullptr);
    ASSERT_EQ(Panes(main).m_pRecommendRechargeWnd, package);
    EXPECT_TRUE(package->IsWindowVisible());
    EXPECT_TRUE(package->IsWindowEnabled());
    EXPECT_EQ(::GetActiveWindow(), package->GetHWND());
    EXPECT_FALSE(main->IsWindowEnabled());

    // The package window goes too: the main window takes input again.
    EXPECT_TRUE(package->GetBrowser()->RaisePageCall(L"CallCplusRecharge", Call("close")));
    d.Advance(400);
    d.Idle();
    EXPECT_EQ(Panes(main).m_pRecommendRechargeWnd, nullptr);
    EXPECT_TRUE(main->IsWindowEnabled());
  });
}

TEST_F(WebWndTest, CentreShowsOnceAndTheAccountReloadKeepsItShownWithTheMainWindowDisabled) {
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = Main();
    CWebWndBase* w = Open(main, kCenter, d);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->LoadCount(), 1);  // one load per opening
    EXPECT_EQ(w->GetBrowser()->load_count(), 1);
    main->ReloadCenterPage();
    Settle(d);
    EXPECT_EQ(w->GetBrowser()->load_count(), 2);
    EXPECT_TRUE(w->IsWindowVisible());
    EXPECT_FALSE(main->IsWindowEnabled());
    // Still registered once, still answering.
    EXPECT_TRUE(w->GetBrowser()->RaisePageCall(L"CallCplusCenter", Call("encrypt", "\"data\":\"x\"")));
    EXPECT_EQ(LastCallName(w), L"encrypted_data");
  });
}

// ------------------------------------------------------------------ verbs

// Which window acts on which verb: one call per cell, the effect read afterwards.
TEST_F(WebWndTest, VerbAcceptanceMatrix) {
  enum Effect { kNone, kAnswer, kClosed, kLogin, kResized, kRecharge123 };
  struct Row {
    const char* verb;
    std::string fields;
    Effect effect[6];  // centre, realname, norealname, recharge, package, repurchase
  } rows[] = {
      {"encrypt", "\"data\":\"abc\"", {kAnswer, kAnswer, kAnswer, kAnswer, kAnswer, kAnswer}},
      {"decrypt", "\"data\":\"abc\"", {kAnswer, kAnswer, kAnswer, kAnswer, kAnswer, kAnswer}},
      {"Close", "", {kNone, kNone, kNone, kNone, kNone, kNone}},
      {"gotoacc", "\"gameid\":\"5\"", {kClosed, kClosed, kClosed, kClosed, kClosed, kClosed}},
      {"changepwd", "", {kLogin, kLogin, kLogin, kLogin, kLogin, kNone}},
      {"tologin", "\"data\":{\"expire\":1}", {kLogin, kLogin, kLogin, kLogin, kLogin, kNone}},
      {"resize", "\"width\":\"700\",\"height\":\"450\"", {kNone, kNone, kNone, kResized, kResized, kResized}},
      {"goback", "", {kNone, kNone, kNone, kNone, kResized, kNone}},
      {"chargeright", "", {kRecharge123, kNone, kNone, kNone, kNone, kNone}},
      {"afterlogin", "\"data\":{\"account_token\":\"t\"}", {kNone, kNone, kNone, kNone, kNone, kNone}},
      {"", "", {kNone, kNone, kNone, kNone, kNone, kNone}},
  };
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = Main();
    for (const Row& r : rows) {
      for (int k = 0; k < 6; ++k) {
        Kind kind = static_cast<Kind>(k);
        SCOPED_TRACE(std::string(r.verb) + " in " + KindName(kind));
        if (Panes(main).m_pLoginWnd) {
          Panes(main).m_pLoginWnd->Close(1);
          d.Idle();
        }
        if (!main->m_bLoggedIn) main->AfterLogin();  // showing the login window signed the frame out
        CWebWndBase* w = Open(main, kind, d);
        ASSERT_NE(w, nullptr);
        size_t calls_before = w->GetBrowser()->js_calls().size();
        SIZE before = WindowSize(w);
        w->GetBrowser()->RaisePageCall(Bridge(kind), Call(r.verb, r.fields));
        d.Advance(400);
        Settle(d);
        CWebWndBase* after = Slot(main, kind);
        switch (r.effect[k]) {
          case kAnswer:
            ASSERT_EQ(after, w);
            EXPECT_EQ(w->GetBrowser()->js_calls().size(), calls_before + 1);
            break;
          case kClosed:
            EXPECT_EQ(after, nullptr);
            if (std::string(r.verb) == "gotoacc") {
              EXPECT_EQ(Panes(main).m_pLeftNavPane->current_button(), L"game_acc_btnb");
            }
            break;
          case kLogin:
            EXPECT_NE(Panes(main).m_pLoginWnd, nullptr);
            break;
          case kResized: {
            ASSERT_EQ(after, w);
            SIZE s = WindowSize(w);
            bool goback = std::string(r.verb) == "goback";
            EXPECT_EQ(s.cx, goback ? 635 : 700);
            EXPECT_EQ(s.cy, goback ? 400 : 450);
            break;
          }
          case kRecharge123:
            EXPECT_EQ(after, nullptr);
            ASSERT_NE(Panes(main).m_pRechargeWnd, nullptr);
            EXPECT_NE(Panes(main).m_pRechargeWnd->GetCurrentUrl().find(L"chargeid=123"), std::wstring::npos);
            break;
          case kNone:
            ASSERT_EQ(after, w);
            EXPECT_EQ(w->GetBrowser()->js_calls().size(), calls_before);
            EXPECT_EQ(Panes(main).m_pLoginWnd, nullptr);
            EXPECT_EQ(WindowSize(w).cx, before.cx);
            EXPECT_EQ(WindowSize(w).cy, before.cy);
            break;
        }
        // Every window of the row goes before the next cell.
        for (Kind o : {kCenter, kRealName, kNoRealName, kRecharge, kPackage, kRepurchase})
          if (CWebWndBase* x = Slot(main, o)) x->Close(1);
        d.Advance(400);
        d.Idle();
      }
    }
  });
}

TEST_F(WebWndTest, ReaderTableAndCodecRoundTripThroughThePageFunctions) {
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = Main();
    CWebWndBase* w = Open(main, kCenter, d);
    ASSERT_NE(w, nullptr);
    auto* cef = w->GetBrowser();
    // Encrypt, then decrypt what came back (with blanks around it): the same text.
    cef->RaisePageCall(L"CallCplusCenter", Call("encrypt", "\"data\":\" x 中\""));
    std::string coded = LastCallData(w);
    std::string plain;
    ASSERT_TRUE(CProtoHelper::DecodeBody(coded, plain));
    EXPECT_EQ(plain, " x 中");  // the leading blank is coded
    Json::Value arg(" \n" + coded + "\t ");
    cef->RaisePageCall(L"CallCplusCenter", "{\"message\":{\"operation\":\"decrypt\",\"data\":" + arg.toStyledString() + "}}");
    EXPECT_EQ(LastCallName(w), L"decrypted_data");
    EXPECT_EQ(LastCallData(w), " x 中");
    // A text that cannot be decoded answers empty data.
    cef->RaisePageCall(L"CallCplusCenter", Call("decrypt", "\"data\":\"!!not coded!!\""));
    EXPECT_EQ(LastCallName(w), L"decrypted_data");
    EXPECT_EQ(LastCallData(w), "");
    // Trailing comma accepted; "message" not an object, or no JSON at all: nothing.
    size_t n = cef->js_calls().size();
    cef->RaisePageCall(L"CallCplusCenter", "{\"message\":\"encrypt\"}");
    cef->RaisePageCall(L"CallCplusCenter", "[1,2]");
    cef->RaisePageCall(L"CallCplusCenter", "not json");
    EXPECT_EQ(cef->js_calls().size(), n);
    cef->RaisePageCall(L"CallCplusCenter", "{\"message\":{\"operation\":\"close\",}}");
    d.Idle();
    EXPECT_EQ(Panes(main).m_pCenterWnd, nullptr);
  });
}

TEST(WebReaderTest, SizeFieldsAndMaskedAddresses) {
  struct SizeRow {
    const char* json;
    int value;
  } sizes[] = {{"{\"w\":\"635\"}", 635}, {"{\"w\":635}", 635}, {"{\"w\":\" 40\"}", 40}, {"{\"w\":\"0\"}", 0},
               {"{\"w\":\"-5\"}", -1},   {"{\"w\":\"12px\"}", -1}, {"{\"w\":1.5}", -1},    {"{\"w\":null}", -1},
               {"{}", -1},               {"{\"w\":\"\"}", -1},     {"{\"w\":\"99999999999\"}", -1}};
  for (const SizeRow& r : sizes) {
    Json::Value v;
    ASSERT_TRUE(Json::Reader().parse(r.json, v));
    EXPECT_EQ(CWebWndBase::SizeField(v, "w"), r.value) << r.json;
  }
  EXPECT_EQ(CWebWndBase::MaskTokens(L"https://h/web/a.html?lang=zh_CN&account_token=abc&src_channel=x&web_token=q"),
            L"https://h/web/a.html?lang=zh_CN&account_token=***&src_channel=x&web_token=***");
  EXPECT_EQ(CWebWndBase::MaskTokens(L"https://h/web/a.html"), L"https://h/web/a.html");
  // The login reader: comments allowed, trailing commas refused, "operation" trimmed.
  Json::Value m;
  std::string op;
  EXPECT_TRUE(CWebWndBase::ReadLibraryEnvelope("{/*c*/\"message\":{\"operation\":\" close\\n\"}}", &m, &op));
  EXPECT_EQ(op, "close");
  EXPECT_FALSE(CWebWndBase::ReadLibraryEnvelope("{\"message\":{\"operation\":\"close\",}}", &m, &op));
  EXPECT_TRUE(CWebWndBase::ReadLibraryEnvelope("{\"message\":[1]}", &m, &op));
  EXPECT_EQ(op, "");
}

TEST_F(WebWndTest, ResizeScalesTheBrowserControlAndRefusesSizesThatAreNotPositive) {
  ui::GlobalManager::SetAdaptDpi(true);
  ui::GlobalManager::SetDpiScale(150);
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = Main();
    CWebWndBase* w = Open(main, kPackage, d);
    ASSERT_NE(w, nullptr);
    struct Row {
      std::string fields;
      int w, h, cef_w, cef_h;
    } rows[] = {{"\"width\":\"1\",\"height\":\"1\"", 1, 1, 2, 2},
                {"\"width\":\"635\",\"height\":\"400\"", 635, 400, 953, 600},
                {"\"width\":700,\"height\":450", 700, 450, 1050, 675},
                {"\"width\":\"0\",\"height\":\"0\"", 700, 450, 1050, 675},
                {"\"width\":\"-2\",\"height\":\"300\"", 700, 450, 1050, 675},
                {"\"width\":\"abc\",\"height\":\"300\"", 700, 450, 1050, 675}};
    for (const Row& r : rows) {
      SCOPED_TRACE(r.fields);
      w->GetBrowser()->RaisePageCall(L"CallCplusRecharge", Call("resize", r.fields));
      SIZE s = WindowSize(w);
      EXPECT_EQ(s.cx, r.w);
      EXPECT_EQ(s.cy, r.h);
      EXPECT_EQ(w->GetBrowser()->GetFixedWidth(), r.cef_w);
      EXPECT_EQ(w->GetBrowser()->GetFixedHeight(), r.cef_h);
    }
  });
  ui::GlobalManager::SetDpiScale(100);
  ui::GlobalManager::SetAdaptDpi(false);
}

TEST_F(WebWndTest, ProtoVerbsReachTheServiceAfterTheWindowClosed) {
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = Main();
    Drain(THREAD_PROTO);
    int updates = sim_.Count("/client/updatetime");
    int rebuys = sim_.Count("/client/user/update_card_rebuy");
    CWebWndBase* w = Open(main, kRepurchase, d);
    ASSERT_NE(w, nullptr);
    // Hold the Proto thread so the posted calls run only after the window went.
    std::mutex gate;
    gate.lock();
    PostTask(THREAD_PROTO, [&gate] { std::lock_guard<std::mutex> l(gate); });
    w->GetBrowser()->RaisePageCall(L"CallCplusRecharge", Call("hideRebuy"));
    w->GetBrowser()->RaisePageCall(L"CallCplusRecharge", Call("close"));
    d.Idle();
    EXPECT_EQ(Panes(main).m_pRepurchaseWnd, nullptr);
    gate.unlock();
    Drain(THREAD_PROTO);
    EXPECT_EQ(sim_.Count("/client/user/update_card_rebuy"), rebuys + 1);
    // The recharge window's "close" refreshes the membership times on the Proto thread.
    CWebWndBase* r = Open(main, kRecharge, d);
    ASSERT_NE(r, nullptr);
    int before = sim_.Count("/client/updatetime");
    EXPECT_GE(before, updates);
    r->GetBrowser()->RaisePageCall(L"CallCplusRecharge", Call("close"));
    Drain(THREAD_PROTO);
    EXPECT_EQ(sim_.Count("/client/updatetime"), before + 1);
  });
}

TEST_F(WebWndTest, RepurchaseOpenerChecksTheLoginAndKeepsOneLoadWhileLoading) {
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = MakeMain();
    main->ShowWindow(true, false);
    main->ShowRepurchaseWnd();  // nobody signed in on the frame yet
    EXPECT_EQ(Panes(main).m_pRepurchaseWnd, nullptr);
    EXPECT_NE(Panes(main).m_pLoginWnd, nullptr);
    Panes(main).m_pLoginWnd->Close(1);
    d.Idle();
    main->AfterLogin();
    sim_.Hold("GET", "/web/redEnvelope.html");  // the first page keeps loading
    main->ShowRepurchaseWnd();
    Drain(THREAD_PROTO);
    d.Idle();
    ASSERT_NE(Panes(main).m_pRepurchaseWnd, nullptr);
    main->ShowRepurchaseWnd();  // a second click while the first page loads
    Drain(THREAD_PROTO);
    d.Idle();
    EXPECT_EQ(Panes(main).m_pRepurchaseWnd->LoadCount(), 1);
    sim_.ReleaseHeld("GET", "/web/redEnvelope.html");
    Settle(d);
    EXPECT_EQ(Panes(main).m_pRepurchaseWnd->LoadCount(), 1);
    EXPECT_TRUE(Panes(main).m_pRepurchaseWnd->IsWindowVisible());
    EXPECT_EQ(Panes(main).m_pRepurchaseWnd->GetBrowser()->load_count(), 1);
  });
}

TEST_F(WebWndTest, NicknameAndRealNameVerbs) {
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = Main();
    {
      std::lock_guard<std::recursive_mutex> lock(dc_->m_userLock);
      dc_->m_userMgr.m_accountFile = win32::Utf8ToWide(DataFile("user.info"));
      dc_->m_userMgr.m_userName = L"old";
      dc_->m_userMgr.Save();
    }
    CWebWndBase* w = Open(main, kNoRealName, d);
    ASSERT_NE(w, nullptr);
    w->GetBrowser()->RaisePageCall(L"CallCplusCenter", Call("changenickname", "\"nickname\":\"新名\""));
    EXPECT_EQ(dc_->GetUserCopy().m_userName, L"新名");
    EXPECT_NE(ReadBytes(DataFile("user.info")).find("新名"), std::string::npos);
    EXPECT_FALSE(dc_->GetUserCopy().m_brealnameauth);
    w->GetBrowser()->RaisePageCall(L"CallCplusCenter", Call("authorsuccess"));
    EXPECT_TRUE(dc_->GetUserCopy().m_brealnameauth);
    d.Idle();
    EXPECT_EQ(Panes(main).m_pNoRealNameWnd, w);  // stays open
    // "close" then the close button within 300 ms: closed once.
    w->GetBrowser()->RaisePageCall(L"CallCplusCenter", Call("close"));
    d.Click(w, L"close_btn");
    d.Advance(400);
    d.Idle();
    EXPECT_EQ(Panes(main).m_pNoRealNameWnd, nullptr);
    EXPECT_TRUE(main->IsWindowEnabled());
    EXPECT_NE(Log("main.log").find("=====authorsuccess======"), std::string::npos);
  });
}

TEST_F(WebWndTest, OpenBrowserHandsOnlyWebAddressesToTheShell) {
  size_t before = win32::ShellExecuteRecords().size();
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = Main();
    CWebWndBase* w = Open(main, kCenter, d);
    ASSERT_NE(w, nullptr);
    before = win32::ShellExecuteRecords().size();
    for (const char* url : {"https://www.kestrun.com/help", "file:///etc/passwd", "calc.exe", "", "javascript:alert(1)"})
      w->GetBrowser()->RaisePageCall(L"CallCplusCenter", Call("openbrowser", std::string("\"url\":\"") + url + "\""));
    d.Idle();
  });
  std::vector<win32::ShellExecuteRecord> records = win32::ShellExecuteRecords();
  ASSERT_EQ(records.size(), before + 1);
  EXPECT_EQ(records.back().verb, L"open");
  EXPECT_EQ(records.back().file, L"https://www.kestrun.com/help");
}

// ------------------------------------------------------------------ login window

TEST_F(WebWndTest, LoginAddressTable) {
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = MakeMain();
    dc_->m_clientConfig.m_strChannel = L"a&b 中";
    auto* w = new CLoginWnd();
    ASSERT_TRUE(w->CreateLoginWnd(main->GetHWND()));
    w->now = [] { return int64_t(4102444800); };  // beyond 32-bit seconds
    // The local form is built on the address the page server reported (none yet: the web
    // host's form).
    const std::string without_server = w->GetLoginUrl();
    EXPECT_EQ(without_server, win32::WideToUtf8(w->GetRemoteUrl()));
    mftest::WriteBytes(DataFile("pageserver.txt"), "127.0.0.1:18355\n");
    std::string local = w->GetLoginUrl();
    std::string remote = win32::WideToUtf8(w->GetRemoteUrl());
    EXPECT_EQ(local.rfind("http://127.0.0.1:18355/login.html?lang=zh_CN&os_type=0&client_version=", 0), 0u) << local;
    EXPECT_EQ(remote.rfind(win32::WideToUtf8(GetWebBaseUrl()) + "login.html?", 0), 0u) << remote;
    EXPECT_EQ(remote.substr(remote.find("login.html")), local.substr(local.find("login.html")));
    EXPECT_NE(local.find("&device_info=device_info&src_channel=a%26b%20%E4%B8%AD&user_type=0&mac_address="),
              std::string::npos)
        << local;
    bool autologin = dc_->m_clientConfig.GetAutoLogin() != 0;
    const std::string tail = std::string("&timestamp=4102444800") + (autologin ? "&autologin=1" : "");
    EXPECT_EQ(local.substr(local.size() - tail.size()), tail);
    dc_->m_clientConfig.SetAutoLogin();
    local = w->GetLoginUrl();
    const std::string with_auto = "&timestamp=4102444800&autologin=1";
    EXPECT_EQ(local.substr(local.size() - with_auto.size()), with_auto);
    w->Destroy();
  });
}

TEST_F(WebWndTest, LoginReloadsAFailedPageThreeTimesWithAFreshTimestampThenSaysSo) {
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = MakeMain();
    auto* w = new CLoginWnd();
    ASSERT_TRUE(w->CreateLoginWnd(main->GetHWND()));
    int64_t t = 1000;
    w->now = [&t] { return t; };
    w->GetLoginUrl();
    const std::wstring stored = w->GetRemoteUrl();
    sim_.Stop();  // every load fails from here on
    w->LoadURL(stored);
    Settle(d);
    const int delays[] = {1000, 2000, 4000};
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      t += 10;
      EXPECT_EQ(w->ReloadCount(), i + 1);
      int loads = w->LoadCount();
      d.Advance(delays[i] - 1);
      EXPECT_EQ(w->LoadCount(), loads);
      d.Advance(1);
      ASSERT_EQ(w->LoadCount(), loads + 1);
      std::wstring url = w->GetCurrentUrl();
      EXPECT_NE(url.find(L"&timestamp=" + std::to_wstring(t)), std::wstring::npos) << win32::WideToUtf8(url);
      EXPECT_EQ(url.find(L"&timestamp=1000"), std::wstring::npos);
      EXPECT_EQ(w->GetRemoteUrl(), stored);
      Settle(d);
    }
    int loads = w->LoadCount();
    d.Advance(20000);
    EXPECT_EQ(w->LoadCount(), loads);  // no fourth reload
    EXPECT_NE(Log().find("the login page failed to load"), std::string::npos);
    EXPECT_EQ(Log().find("T-"), std::string::npos);
    w->Destroy();
  });
}

TEST_F(WebWndTest, AfterLoginFillsAndSavesTheAccountAndClosesOrKeepsTheWindowForBinding) {
  struct Row {
    const char* name;
    std::string data;
    bool closes;
    const wchar_t* nickname;
    const wchar_t* avatar;
  } rows[] = {
      {"with mobile", "\"account_token\":\"T-1\",\"nickname\":\"\",\"kestrun_number\":1234,\"mobile_num\":\"138\",\"user_url\":\"//img/a.png\"",
       true, L"1234", L"https://img/a.png"},
      {"number as text", "\"account_token\":\"T-2\",\"nickname\":\"\",\"kestrun_number\":\"1234\",\"mobile_num\":\"139\",\"user_url\":\"https://x/b.png\"",
       true, L"1234", L"https://x/b.png"},
      {"no mobile", "\"account_token\":\"T-3\",\"nickname\":\"小明\",\"kestrun_number\":7,\"mobile_num\":\"\"", false, L"小明", L""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    OnUi([&](ui::test::Driver& d) {
      {
        std::lock_guard<std::recursive_mutex> lock(dc_->m_userLock);
        dc_->m_userMgr = CUserMgr();
        dc_->m_userMgr.m_accountFile = win32::Utf8ToWide(DataFile("user.info"));
      }
      CMainFrameHost* main = MakeMain();
      main->ShowLoginWnd(false);
      // The start-up's own requests (QR code, tokens) and their events come first.
      Drain(THREAD_PROTO);
      Settle(d);
      Drain(THREAD_PROTO);
      Settle(d);
      CLoginWnd* w = Panes(main).m_pLoginWnd;
      ASSERT_NE(w, nullptr);
      ASSERT_TRUE(w->GetBrowser()->IsCppFuncRegistered(L"CallCplusLogin"));
      int updates = sim_.Count("/client/updatetime");
      w->GetBrowser()->RaisePageCall(
          L"CallCplusLogin", "{\"message\":{\"operation\":\"afterlogin\",\"data\":{" + r.data +
                                 ",\"password\":\"pw-secret\"},\"client_ip_info\":{\"ip\":\"1.2.3.4\",\"isp\":\"电信\"}}}");
      // The membership times on the Proto thread, then once more in the after-login chain.
      Drain(THREAD_PROTO);
      d.Idle();
      EXPECT_EQ(sim_.Count("/client/updatetime"), updates + 2);
      CUserMgr u = dc_->GetUserCopy();
      EXPECT_EQ(u.m_userName, r.nickname);
      EXPECT_EQ(u.m_avatarPath, r.avatar);
      EXPECT_EQ(u.ip, L"1.2.3.4");
      EXPECT_EQ(u.isp, L"电信");
      EXPECT_TRUE(u.m_bLogin);
      std::string file = ReadBytes(DataFile("user.info"));
      EXPECT_NE(file.find("\"is_bind\" : 0"), std::string::npos) << file;
      d.Idle();
      if (r.closes) {
        EXPECT_EQ(Panes(main).m_pLoginWnd, nullptr);
        EXPECT_EQ(dc_->GetUserCopy().is_bind, 1);
      } else {
        ASSERT_EQ(Panes(main).m_pLoginWnd, w);
        // The web token fetched after the login brings the phone-binding page into this window.
        Drain(THREAD_PROTO);
        d.Idle();
        Settle(d);
        EXPECT_EQ(w->GetPageName(), L"bindphone.html");
        EXPECT_FALSE(w->m_bBindPhonePending);
        SIZE s = WindowSize(w);
        EXPECT_EQ(s.cx, 306);
        EXPECT_EQ(s.cy, 480);
      }
      EXPECT_TRUE(main->m_bLoggedIn);
      Drain(THREAD_PROTO);
      std::string log = ReadBytes(programDir_ + "/datacenter/call_login.log");
      EXPECT_NE(log.find("afterlogin"), std::string::npos) << log;
      EXPECT_EQ(log.find("T-"), std::string::npos) << log;
      EXPECT_EQ(log.find("pw-secret"), std::string::npos) << log;
      EXPECT_EQ(log.find("138"), std::string::npos) << log;
      EXPECT_EQ(Log().find("T-"), std::string::npos);
      d.Idle();
    });
  }
}

// A login by the page asks the service in its order, and runs the main window's after-login
// steps once: one "AfterLogin", the engine told the account and the mode once, the card renewal
// asked once, the avatar fetched once (its arrival puts it into the bar).
TEST_F(WebWndTest, AfterLoginAsksTheServiceInItsOrderAndRunsItsStepsOnce) {
  LoadEngine();
  OnUi([&](ui::test::Driver& d) {
    {
      std::lock_guard<std::recursive_mutex> lock(dc_->m_userLock);
      dc_->m_userMgr = CUserMgr();
      dc_->m_userMgr.m_accountFile = win32::Utf8ToWide(DataFile("user.info"));
      dc_->m_userMgr.m_downAvatarPath = std::wstring(mftest::kProgramFolder) + L"datacenter\\avata.png";
    }
    CMainFrameHost* main = MakeMain();
    main->ShowWindow(true, false);
    main->ShowLoginWnd(false);
    for (int i = 0; i < 2; ++i) {  // the start-up's own requests and their events come first
      Drain(THREAD_PROTO);
      Settle(d);
    }
    CLoginWnd* w = Panes(main).m_pLoginWnd;
    ASSERT_NE(w, nullptr);
    Drain(THREAD_PROTO);
    Drain(THREAD_ENGIN);
    sim_.ClearRecords();
    Api<PFN_DravikTest_Reset>("DravikTest_Reset")();
    const int before = Occurrences(Log(), "CMainFrameHost::AfterLogin--> ");
    w->GetBrowser()->RaisePageCall(
        L"CallCplusLogin",
        "{\"message\":{\"operation\":\"afterlogin\",\"data\":{\"account_token\":\"T-9\",\"kestrun_number\":77,"
        "\"mobile_num\":\"1\",\"user_url\":\"https://res.kestrun.com/avatar/u77.png\"}}}");
    Drain(THREAD_PROTO);
    std::vector<std::string> order;
    for (const simsvc::Request& r : sim_.Requests())
      if (r.host == "api.kestrun.com") order.push_back(r.path);
    // The membership times first (the Proto task posted before the chain), then the Proto chain
    // in its order; the main frame's own after-login requests may come between.
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order[0], "/client/updatetime");
    std::vector<std::string> chain = {"/client/sso", "/client/updatetime", "/client/setting"};
    size_t next = 0;
    for (size_t i = 1; i < order.size() && next < chain.size(); ++i)
      if (order[i] == chain[next]) ++next;
    EXPECT_EQ(next, chain.size()) << testing::PrintToString(order);

    // Everything the login set going: the Proto chain, the events it posts, the follow-up.
    for (int i = 0; i < 3; ++i) {
      Drain(THREAD_PROTO);
      Settle(d);
    }
    d.Advance(main->delays.after_login_ms);
    Drain(THREAD_PROTO);
    d.Idle();
    EXPECT_EQ(Occurrences(Log(), "CMainFrameHost::AfterLogin--> ") - before, 1);
    EXPECT_EQ(sim_.Count("/client/user/check_card_rebuy"), 1);
    EXPECT_EQ(sim_.Count("/avatar/u77.png"), 1);
    std::string calls = Calls();
    EXPECT_EQ(Occurrences(calls, "\"evn\":\"userinfo\""), 1) << calls;
    EXPECT_EQ(Occurrences(calls, "\"evn\":\"setmode\""), 1) << calls;
    // The downloaded avatar is the bar's head image.
    EXPECT_EQ(main->FindControl(L"headavatar")->GetBkImage(), dc_->GetUserCopy().m_downAvatarPath);
    EXPECT_TRUE(Panes(main).m_pLeftNavPane->logged_in());
  });
}

TEST_F(WebWndTest, AfterLoginWithoutATokenSignsNobodyIn) {
  OnUi([&](ui::test::Driver& d) {
    {
      std::lock_guard<std::recursive_mutex> lock(dc_->m_userLock);
      dc_->m_userMgr = CUserMgr();
    }
    CMainFrameHost* main = MakeMain();
    main->ShowLoginWnd(false);
    for (int i = 0; i < 2; ++i) {  // the start-up's own requests and their events come first
      Drain(THREAD_PROTO);
      Settle(d);
    }
    CLoginWnd* w = Panes(main).m_pLoginWnd;
    ASSERT_NE(w, nullptr);
    for (const char* text : {"{\"message\":{\"operation\":\"afterlogin\"}}",
                             "{\"message\":{\"operation\":\"afterlogin\",\"data\":{\"account_token\":\"\"}}}",
                             "{\"message\":{\"operation\":\"afterlogin\",\"data\":{\"account_token\":5}}}"}) {
      w->GetBrowser()->RaisePageCall(L"CallCplusLogin", text);
      d.Idle();
      EXPECT_EQ(Panes(main).m_pLoginWnd, w) << text;
      EXPECT_FALSE(dc_->GetUserCopy().m_bLogin) << text;
    }
  });
}

// An account without a mobile number goes on to the phone-binding page; backing out of it
// ("backlogin") is no finished login: the automatic login stays as it was before that login,
// and the login page shown again asks for it only when it was on. A binding that ends with
// "bindok" keeps it on.
TEST_F(WebWndTest, BackingOutOfThePhoneBindingKeepsTheAutomaticLoginAsItWas) {
  struct Row {
    const char* name;
    int before;       // auto_login before the login
    const char* end;  // the binding page's verb
    int after;        // auto_login afterwards
  } rows[] = {{"off, backlogin", 0, "backlogin", 0}, {"on, backlogin", 1, "backlogin", 1}, {"off, bindok", 0, "bindok", 1}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SettingInfo info;
    dc_->m_clientConfig.GetSettingInfo(info);
    info.auto_login = r.before;
    dc_->m_clientConfig.SetSettingInfo(info);
    OnUi([&](ui::test::Driver& d) {
      {
        std::lock_guard<std::recursive_mutex> lock(dc_->m_userLock);
        dc_->m_userMgr = CUserMgr();
        dc_->m_userMgr.m_accountFile = win32::Utf8ToWide(DataFile("user.info"));
      }
      CMainFrameHost* main = MakeMain();
      main->ShowWindow(true, false);
      main->ShowLoginWnd(false);
      for (int i = 0; i < 2; ++i) {  // the start-up's own requests and their events come first
        Drain(THREAD_PROTO);
        Settle(d);
      }
      CLoginWnd* w = Panes(main).m_pLoginWnd;
      ASSERT_NE(w, nullptr);
      w->GetBrowser()->RaisePageCall(
          L"CallCplusLogin",
          "{\"message\":{\"operation\":\"afterlogin\",\"data\":{\"account_token\":\"T-5\",\"kestrun_number\":5,"
          "\"mobile_num\":\"\"}}}");
      for (int i = 0; i < 2; ++i) {
        Drain(THREAD_PROTO);
        Settle(d);
      }
      ASSERT_EQ(Panes(main).m_pLoginWnd, w);
      ASSERT_EQ(w->GetPageName(), L"bindphone.html");
      EXPECT_EQ(dc_->m_clientConfig.GetAutoLogin(), 1) << "signed in meanwhile";
      w->GetBrowser()->RaisePageCall(
          L"CallCplusLogin", "{\"message\":{\"operation\":\"" + std::string(r.end) +
                                 "\",\"data\":{\"mobile_num\":\"13900000000\"}}}");
      for (int i = 0; i < 2; ++i) {
        Drain(THREAD_PROTO);
        Settle(d);
      }
      EXPECT_EQ(dc_->m_clientConfig.GetAutoLogin(), r.after);
      CLoginWnd* again = Panes(main).m_pLoginWnd;
      if (std::string(r.end) == "backlogin") {
        // Signed out, and a new login window on a fresh login address.
        EXPECT_FALSE(dc_->GetUserCopy().m_bLogin);
        ASSERT_NE(again, nullptr);
        EXPECT_NE(again, w);
        EXPECT_EQ(again->GetPageName(), L"login.html");
        const std::string url = WideToUtf8(again->GetCurrentUrl());
        EXPECT_EQ(url.find("&autologin=1") != std::string::npos, r.before != 0) << url;
      } else {
        EXPECT_TRUE(dc_->GetUserCopy().m_bLogin);
        EXPECT_EQ(again, nullptr);
      }
    });
  }
}

TEST_F(WebWndTest, LoginEncryptCodesTheJsonTextOfDataAndQrRecordGoesOncePerLoad) {
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = MakeMain();
    {
      std::lock_guard<std::recursive_mutex> lock(dc_->m_userLock);
      dc_->m_userMgr = CUserMgr();
      dc_->m_userMgr.m_qrCode.qrcode = "https://qr/x";
      dc_->m_userMgr.m_qrCode.scene_str = "scene-1";
    }
    main->ShowLoginWnd(false);
    for (int i = 0; i < 2; ++i) {  // the start-up's own requests and their events come first
      Drain(THREAD_PROTO);
      Settle(d);
    }
    CLoginWnd* w = Panes(main).m_pLoginWnd;
    ASSERT_NE(w, nullptr);
    struct Row {
      const char* data;
      const char* coded;
    } rows[] = {{"\"xy\"", "\"xy\"\n"}, {"{\"a\":1}", "{\"a\":1}\n"}};
    for (const Row& r : rows) {
      w->GetBrowser()->RaisePageCall(L"CallCplusLogin",
                                     std::string("{\"message\":{\"operation\":\"encrypt\",\"data\":") + r.data + "}}");
      ASSERT_EQ(LastCallName(w), L"encrypted_data");
      std::string plain;
      ASSERT_TRUE(CProtoHelper::DecodeBody(LastCallData(w), plain));
      EXPECT_EQ(plain, r.coded);
    }
    w->QrCodeReady();
    w->QrCodeReady();
    int qr = 0;
    for (const auto& c : w->GetBrowser()->js_calls())
      if (c.function == L"QrCodeReady") {
        ++qr;
        EXPECT_EQ(c.params, L"{\"qrcode\":\"https://qr/x\",\"scene_str\":\"scene-1\"}\n");
      }
    EXPECT_EQ(qr, 1);
    std::string log = ReadBytes(programDir_ + "/datacenter/call_login.log");
    EXPECT_EQ(log.find("xy"), std::string::npos) << log;
  });
}

}  // namespace
