// The login cycle against the stand-in service: the automatic login, the QR-code request at most
// once per run, the crash markers across logins with the engine's journal and the uploads, and
// the forced log-outs 2000 ms after their toasts.
#include "mainframe_fixture.h"

#include "web/cloginwnd.h"
#include "../../resources/memory_zip.h"
#include "mainframe_access.h"

namespace mftest {
namespace {

TEST_F(MainFrameTest, AutoLoginWithASavedAccount) {
  dc_->m_clientConfig.SetAutoLogin();
  SignIn("tok-saved-account");
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = MakeMain();
    d.Advance(499);
    EXPECT_FALSE(main->m_bLoggedIn);
    EXPECT_EQ(Panes(main).m_pLoginWnd, nullptr);
    d.Advance(1);
    EXPECT_TRUE(main->m_bLoggedIn);
    ASSERT_NE(Panes(main).m_pLoginWnd, nullptr);
    EXPECT_FALSE(Panes(main).m_pLoginWnd->IsWindowVisible());
    EXPECT_TRUE(Panes(main).m_pLoginWnd->m_bBindPhonePending);
    EXPECT_TRUE(Panes(main).m_pLoginWnd->m_bBindPhoneCheck);
    EXPECT_TRUE(Panes(main).m_pLeftNavPane->logged_in());
    Drain(THREAD_PROTO);
    EXPECT_EQ(sim_.Count("/client/sso"), 1);
    EXPECT_EQ(sim_.Count("/client/login/qrcode/url"), 0);
    EXPECT_FALSE(main->m_bQrCodeRequested);
    // The web token's event 6: the login window loads the phone-binding page.
    d.Idle();
    EXPECT_EQ(Panes(main).m_pLoginWnd->GetPageName(), L"bindphone.html");
    // Tokens never reach the main log.
    EXPECT_EQ(Log().find("tok-saved-account"), std::string::npos);
  });
}

// An automatic login of an account that has its phone number: the hidden login window is
// never sent to the phone-binding page (only an account without one is).
TEST_F(MainFrameTest, AutoLoginOfAnAccountWithAPhoneLoadsNoBindingPage) {
  dc_->m_clientConfig.SetAutoLogin();
  SignIn("tok-saved-account");
  {
    std::lock_guard<std::recursive_mutex> lock(dc_->m_userLock);
    dc_->m_userMgr.mobile_num = L"13800000000";
  }
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = MakeMain();
    d.Advance(MainFrameDelays().auto_login_ms);
    ASSERT_TRUE(main->m_bLoggedIn);
    ASSERT_NE(Panes(main).m_pLoginWnd, nullptr);
    Drain(THREAD_PROTO);
    d.Idle();  // the web token's event 6
    EXPECT_EQ(sim_.Count("/client/sso"), 1);
    EXPECT_NE(Panes(main).m_pLoginWnd->GetPageName(), L"bindphone.html");
    EXPECT_FALSE(Panes(main).m_pLoginWnd->m_bBindPhonePending);
    EXPECT_FALSE(Panes(main).m_pLoginWnd->IsWindowVisible());
    EXPECT_EQ(sim_.Count("/web/bindphone.html"), 0);
  });
}

TEST_F(MainFrameTest, AutoLoginOffClearsTheFlagAndRequestsNothing) {
  SignIn("tok");
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = MakeMain();
    EXPECT_FALSE(dc_->GetUserCopy().m_bLogin);
    d.Advance(2000);
    Drain(THREAD_PROTO);
    EXPECT_FALSE(main->m_bLoggedIn);
    EXPECT_EQ(sim_.Count("/client/sso"), 0);
    EXPECT_EQ(sim_.Count("/client/login/qrcode/url"), 0);
  });
}

TEST_F(MainFrameTest, QrCodeIsRequestedAtMostOncePerRun) {
  dc_->m_clientConfig.SetAutoLogin();  // no saved account: the start-up asks for the address
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = MakeMain();
    Drain(THREAD_PROTO);
    EXPECT_EQ(sim_.Count("/client/login/qrcode/url"), 1);
    d.Idle();  // event 37: the flag is set and the login window loads its page
    EXPECT_TRUE(main->m_bQrCodeRequested);
    ASSERT_NE(Panes(main).m_pLoginWnd, nullptr);
    EXPECT_EQ(Panes(main).m_pLoginWnd->GetPageName(), L"login.html");
    EXPECT_TRUE(Panes(main).m_pLoginWnd->m_bFirstLoad);
    for (int i = 0; i < 3; ++i) main->ShowLoginWnd(true);
    Drain(THREAD_PROTO);
    d.Idle();
    EXPECT_EQ(sim_.Count("/client/login/qrcode/url"), 1);
    // Both start-up events: the main window shows, then the waiting login window over it with
    // the QR-code record.
    um_->OnEvnBack(EvnData{EVN_INIT, 0, 0});
    um_->OnEvnBack(EvnData{EVN_SHOW_MAINWND, 0, 0});
    EXPECT_TRUE(main->IsWindowVisible());
    EXPECT_TRUE(Panes(main).m_pLoginWnd->IsWindowVisible());
    EXPECT_FALSE(main->IsWindowEnabled());
    EXPECT_EQ(Panes(main).m_pLoginWnd->QrHandOverCount(), 1);
    // The login window closes: the main window forgets it and the next call makes a new one.
    Panes(main).m_pLoginWnd->Close(1);
    d.Idle();
    EXPECT_EQ(Panes(main).m_pLoginWnd, nullptr);
    main->ShowLoginWnd(false);
    EXPECT_NE(Panes(main).m_pLoginWnd, nullptr);
  });
}

TEST_F(MainFrameTest, QrCodeRequestedByTheOpenersWhenLoggedOut) {
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = MakeMain();
    main->ShowCenterWnd();
    main->ShowRealNameAuthorWnd();
    main->ShowNoRealNameAuthorWnd();
    Drain(THREAD_PROTO);
    d.Idle();
    EXPECT_EQ(sim_.Count("/client/login/qrcode/url"), 1);
    EXPECT_EQ(sim_.Count("/client/sso"), 0);  // no web token for a logged-out opener
    EXPECT_EQ(Panes(main).m_pCenterWnd, nullptr);
    EXPECT_NE(Panes(main).m_pLoginWnd, nullptr);
  });
}

struct MarkerRow {
  const char* run;  // null: no file
  const char* dll;
  bool client_upload, engine_upload;
  const char* dll_after;  // null: unchanged
};

TEST_F(MainFrameTest, CrashMarkersTable) {
  const MarkerRow rows[] = {
      {"1", "1", false, true, "0"},
      {"1", nullptr, true, false, nullptr},
      {"1", "0", true, false, "0"},
      {"1", "11", true, false, "11"},
      {"0", "1", false, false, "1"},
      {nullptr, nullptr, false, false, nullptr},
      {"  1", nullptr, true, false, nullptr},
  };
  LoadEngine();
  SignIn("tok-crash");  // the upload goes with the account's token
  for (const MarkerRow& r : rows) {
    SCOPED_TRACE(testing::Message() << (r.run ? r.run : "-") << " / " << (r.dll ? r.dll : "-"));
    fs::remove(DataFile("run.txt"));
    fs::remove(DataFile("dll.txt"));
    if (r.run) WriteBytes(DataFile("run.txt"), r.run);
    if (r.dll) WriteBytes(DataFile("dll.txt"), r.dll);
    WriteBytes(programDir_ + "/log/umain.log.crash", "crash log");  // something to pack
    Api<PFN_DravikTest_Reset>("DravikTest_Reset")();
    sim_.ClearRecords();
    OnUi([&](ui::test::Driver& d) {
      CMainFrameHost* main = MakeMain();
      main->AfterLogin();
      d.Advance(1499);
      Drain(THREAD_ENGIN);
      EXPECT_EQ(Calls().find("poststatics"), std::string::npos);
      d.Advance(1);
      Drain(THREAD_ENGIN);
    });
    std::string calls = Calls();
    size_t stats = calls.find("SetUserData|{\"evn\":\"poststatics\", \"value\":4}");
    ASSERT_NE(stats, std::string::npos) << calls;
    size_t engine_crash = calls.find("SetUserData|{\"evn\":\"engincrash\"}");
    size_t dump = calls.find("CrashDumpBury|");
    EXPECT_EQ(engine_crash != std::string::npos, r.engine_upload) << calls;
    EXPECT_EQ(dump != std::string::npos, r.client_upload) << calls;
    if (r.engine_upload) {
      EXPECT_LT(engine_crash, stats);
    }
    if (r.client_upload) {
      EXPECT_LT(dump, stats);
    }
    EXPECT_EQ(sim_.Count("/tools/user/crash/report"), (r.engine_upload || r.client_upload) ? 1 : 0);
    // The uploaded archive holds the logs but never the signed-in account's token.
    for (const auto& report : sim_.Requests("/tools/user/crash/report")) {
      for (const auto& part : report.form) {
        if (part.name != "file") continue;
        auto entries = testzip::ReadAll(part.content.data(), part.content.size());
        EXPECT_FALSE(entries.empty()) << "the upload is a zip archive";
        for (const auto& [name, bytes] : entries) EXPECT_EQ(bytes.find("tok-crash"), std::string::npos) << name;
      }
    }
    EXPECT_EQ(ReadBytes(DataFile("run.txt")), "0");
    if (r.dll_after) {
      EXPECT_EQ(ReadBytes(DataFile("dll.txt")), r.dll_after);
    } else {
      EXPECT_FALSE(fs::exists(DataFile("dll.txt")));
    }
    um_->ResetForTest();
  }
}

TEST_F(MainFrameTest, CrashMarkersAreCheckedAgainOnlyAfterALogout) {
  LoadEngine();
  WriteBytes(DataFile("run.txt"), "1");
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = MakeMain();
    main->AfterLogin();
    d.Advance(1500);
    EXPECT_EQ(Occurrences(Calls(), "poststatics"), 1);
    main->AfterLogin();  // a second login without a log-out between
    d.Advance(1500);
    EXPECT_EQ(Occurrences(Calls(), "poststatics"), 1);
    main->ShowLoginWnd(false);  // log-out state
    main->AfterLogin();
    d.Advance(1500);
    std::string calls = Calls();
    EXPECT_EQ(Occurrences(calls, "poststatics"), 2);
    EXPECT_EQ(Occurrences(calls, "CrashDumpBury|"), 1);  // run.txt held "0" by then
  });
}

TEST_F(MainFrameTest, ForcedLogoutsComeTwoSecondsAfterTheirToasts) {
  for (int event : {EVN_LOGIN_EXPIRED, EVN_LOGIN_ELSEWHERE}) {
    SCOPED_TRACE(event);
    SignIn("tok");
    OnUi([&](ui::test::Driver& d) {
      CMainFrameHost* main = MakeMain();
      main->ShowWindow(true, true);
      main->AfterLogin();
      Panes(main).m_pCurrentAccPane->m_AccState = 2;
      um_->OnEvnBack(EvnData{event, 0, 0});
      ui::Window* toast = d.FindWindow(L"Toast");
      ASSERT_NE(toast, nullptr);
      auto* content = dynamic_cast<ui::RichEdit*>(toast->FindControl(L"content"));
      ASSERT_NE(content, nullptr);
      EXPECT_EQ(content->GetText(), event == EVN_LOGIN_EXPIRED ? L"登录信息已过期，请重新登录"
                                                                : L"账号已在另一台设备登录，即将重新登录");
      d.Advance(1999);
      EXPECT_TRUE(main->m_bLoggedIn);
      EXPECT_EQ(Panes(main).m_pCurrentAccPane->m_AccState, 2);
      d.Advance(1);
      EXPECT_FALSE(main->m_bLoggedIn);
      EXPECT_EQ(Panes(main).m_pCurrentAccPane->m_AccState, 0);  // stopped without a question
      EXPECT_FALSE(dc_->GetUserCopy().m_bLogin);
      EXPECT_NE(Panes(main).m_pLoginWnd, nullptr);  // the login window on a fresh address
      // The log-out's QR-code request is answered before the next row starts.
      Drain(THREAD_PROTO);
      d.Idle();
    });
    um_->ResetForTest();
  }
}

TEST_F(MainFrameTest, LogoutClosesTheRechargeWindowsAndShowsNoGameOnlyForOwnGames) {
  for (int kind : {1, 0}) {
    SignIn("tok");
    OnUi([&](ui::test::Driver& d) {
      CMainFrameHost* main = MakeMain();
      main->AfterLogin();
      main->ShowRechargeWnd("");
      main->ShowRecommendRechargeWnd();
      Answered(d);
      ASSERT_NE(Panes(main).m_pRechargeWnd, nullptr);
      ASSERT_NE(Panes(main).m_pRecommendRechargeWnd, nullptr);
      Panes(main).m_pGameListPane->m_ListKind = kind;
      ASSERT_NE(Panes(main).m_pGameListPane->GetRoot(), nullptr);
      ui::Control* nogame = Panes(main).m_pGameListPane->GetRoot()->FindSubControl(L"nogame");
      ASSERT_NE(nogame, nullptr);
      nogame->SetVisible(false);
      main->Logout();
      d.Idle();
      EXPECT_EQ(Panes(main).m_pRechargeWnd, nullptr);
      EXPECT_EQ(Panes(main).m_pRecommendRechargeWnd, nullptr);
      EXPECT_EQ(nogame->IsVisibleSelf(), kind == 1);
      ASSERT_NE(Panes(main).m_pCurrentAccPane->GetRoot(), nullptr);
      ui::Control* server_button = Panes(main).m_pCurrentAccPane->GetRoot()->FindSubControl(L"svr_btnb");
      ASSERT_NE(server_button, nullptr);
      EXPECT_FALSE(server_button->IsMouseEnabled());  // the choices take no clicks once logged out
    });
    um_->ResetForTest();
  }
}

// A game picked while logged out gets its line from the engine's line group: the pane shows
// entry 1, whose engine line is 101. Its start asks for a sign-in, the login page signs in,
// and the start pressed at once reaches the engine with line 101, never with the shown id: the
// sign-in empties the data center's node-id map and asks the engine for the pane's line group
// again.
TEST_F(MainFrameTest, ASignInAfterPickingAGameStartsOnTheEngineLine) {
  LoadEngine();
  const std::string script = root_ + "/dravik.json";
  WriteBytes(script, R"({"games": {"1001": {
      "group": {"recommend": 0, "fixed": [
          {"slot": 0, "entry": 1, "line": 101, "name": "华东一线（电信）", "isp": 3, "delay": 28},
          {"slot": 1, "entry": 2, "line": 102, "name": "华东二线（电信）", "isp": 3, "delay": 35}]},
      "group_delay_ms": 20, "status": []}}})");
  auto load_script = Api<PFN_DravikTest_LoadScript>("DravikTest_LoadScript");
  ASSERT_EQ(load_script(script.c_str()), 1);
  auto call_count = Api<PFN_DravikTest_CallCount>("DravikTest_CallCount");
  GameInfo game;
  game.id = 1001;
  game.title = L"Game 1";
  GameAreaInfo area;
  area.area_id = 11;
  area.title = L"电信一区";
  game.areas.push_back(area);
  {
    std::lock_guard<std::recursive_mutex> lock(dc_->m_userSession.m_lock);
    dc_->m_userSession.m_gameList1.push_back(game);
  }
  dc_->ClearNodeIds();
  {
    std::lock_guard<std::recursive_mutex> lock(dc_->m_userLock);
    dc_->m_userMgr.m_accountFile = win32::Utf8ToWide(DataFile("user.info"));
  }
  OnUi([&](ui::test::Driver& d) {
    CMainFrameHost* main = MakeMain();
    main->ShowWindow(true, true);
    d.Idle();
    ASSERT_TRUE(d.Click(main, L"game_acc_btnb"));
    main->RefreshGameList();
    Panes(main).m_pGameAccPane->SelectTab(2);
    d.Idle();
    // The game's tile.
    auto* list = dynamic_cast<ui::ListBox*>(main->FindControl(L"game_list_tlb"));
    ASSERT_NE(list, nullptr);
    ui::Control* tile = nullptr;
    for (size_t i = 0; i < list->GetCount(); ++i)
      if (list->GetItemAt(i)->GetUTF8DataID() == L"1001") tile = list->GetItemAt(i);
    ASSERT_NE(tile, nullptr);
    LPARAM at = ui::test::Driver::Center(main, tile);
    d.Post(main, WM_MOUSEMOVE, 0, at);
    d.Post(main, WM_LBUTTONDOWN, MK_LBUTTON, at);
    d.Post(main, WM_LBUTTONUP, 0, at);
    for (int step = 0; step < 4; ++step) d.Advance(100);  // the tile's game opens, its first server applies
    CCurrentAccPane* pane = Panes(main).m_pCurrentAccPane.get();
    ASSERT_TRUE(d.WaitFor([&] { return pane->m_GameId == 1001 && pane->m_NodeId == 1; }))
        << "game " << pane->m_GameId << " line " << pane->m_NodeId << "\n" << Calls() << Log();
    auto* line = dynamic_cast<ui::Label*>(main->FindControl(L"node_lbtn"));
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->GetText(), L"华东一线");
    EXPECT_FALSE(dc_->GetUserCopy().m_bLogin);

    // Logged out, the start brings the login window; its page signs in.
    ASSERT_TRUE(d.Click(main, L"start_acc_btn"));
    Answered(d);
    nim_comp::CefManager::WaitForFetches(10000);
    d.Idle();
    CLoginWnd* login = Panes(main).m_pLoginWnd;
    ASSERT_NE(login, nullptr);
    const int updates = sim_.Count("/client/updatetime");
    ASSERT_TRUE(login->GetBrowser()->RaisePageCall(
        L"CallCplusLogin",
        "{\"message\":{\"operation\":\"afterlogin\",\"data\":{\"account_token\":\"T-line\",\"kestrun_number\":77,"
        "\"mobile_num\":\"1\"}}}"));
    ASSERT_TRUE(d.WaitFor([&] { return main->m_bLoggedIn; }));
    EXPECT_GT(sim_.Count("/client/updatetime"), updates);

    // The start, pressed at once.
    ASSERT_TRUE(d.Click(main, L"start_acc_btn"));
    EXPECT_EQ(pane->m_AccState, 1);
    ASSERT_TRUE(d.WaitFor([&] { return call_count("StartAccerate") >= 1; }));
    std::string calls = Calls();
    size_t signed_in = calls.find("\"evn\":\"userinfo\"");
    size_t asked_again = calls.find("GetGroupLine|1001,11", signed_in);
    size_t start = calls.find("StartAccerate|1001,101,11");
    ASSERT_NE(signed_in, std::string::npos) << calls;
    EXPECT_NE(asked_again, std::string::npos) << calls;
    EXPECT_NE(start, std::string::npos) << calls;
    EXPECT_LT(asked_again, start) << calls;
    EXPECT_EQ(calls.find("StartAccerate|1001,1,"), std::string::npos) << calls;
    EXPECT_EQ(line->GetText(), L"华东一线");
    d.Advance(500);
    std::string dir = std::string(KESTRUN_TEST_BIN_DIR) + "/screenshots";
    fs::create_directories(dir);
    EXPECT_TRUE(main->Snapshot(dir + "/mainframe_start_after_sign_in.png"));
  });
  // The engine goes back to answering nothing by itself; the game leaves the library.
  WriteBytes(script, "{}");
  EXPECT_EQ(load_script(script.c_str()), 1);
  std::lock_guard<std::recursive_mutex> lock(dc_->m_userSession.m_lock);
  dc_->m_userSession.m_gameList1.clear();
}

}  // namespace
}  // namespace mftest
