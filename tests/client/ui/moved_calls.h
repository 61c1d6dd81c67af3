// Every service call that a window starts on the UI thread, as one table: the route of the
// stand-in service it asks, how a person starts it (and the control that then shows it is
// pending), the same action again while it is out, the result the window shows when the answer
// is back, and how the window the answer belongs to is closed. Used by the table test of the
// calls (proto_calls_test.cpp) and by ui_latency_bench.
//
// Every row runs on the UI thread of a main window built from the real skin (CUIManager), with
// the Proto, Log and Engin workers and the stand-in service behind the transfers.
#pragma once
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "../../support/ui_test_driver.h"
#include "acc/ccurrentaccpane.h"
#include "datacenter/cdatacenter.h"
#include "datacenter/clogichelper.h"
#include "service_sim.h"
#include "ui/cleftnavigationbarpane.h"
#include "ui/cmainframehost.h"
#include "ui/cmainpage.h"
#include "ui/cnewswnd.h"
#include "ui/coldwnd.h"
#include "ui/cuimanager.h"
#include "web/ccenterwnd.h"
#include "web/cloginwnd.h"
#include "web/cnorealnameauthorwnd.h"
#include "web/crealnameauthorwnd.h"
#include "web/crechargewnd.h"
#include "web/crecommendrechargewnd.h"
#include "web/crepurchasewnd.h"
#include "mainframe_access.h"

namespace movedcalls {

struct Ctx {
  CMainFrameHost* main = nullptr;
  simsvc::ServiceSim* sim = nullptr;
  ui::test::Driver* d = nullptr;
  std::function<void()> answered;  // lets the Proto thread answer and the UI take the answers
  // Runs the Proto thread, the page fetches and the UI loop until `done` (real-time ceiling).
  std::function<bool(const std::function<bool()>&)> until;
  std::string pictureFile;         // a loadable PNG (Linux path) for the screenshot upload
  ui::Window* top = nullptr;       // the row's own window over the main window, when it has one
};

struct Row {
  const char* name;
  const char* method;
  const char* path;  // the route held by the service
  int requests;      // requests of the route the call makes (one call)
  std::function<void(Ctx&)> prepare;          // the state before the call
  std::function<ui::Control*(Ctx&)> origin;   // the control that starts it (null: none)
  std::function<void(Ctx&)> start;            // starts it as a person (or the program) does
  std::function<void(Ctx&)> again;            // the same request asked again while it is out
  std::function<bool(Ctx&)> done;             // the result the window shows after the answer
  std::function<void(Ctx&)> close;            // closes the window the answer belongs to
};

// The control's look while a request it started is out: disabled and drawn at half strength.
inline bool ShowsPending(ui::Control* c) { return !c->IsEnabled() && c->GetAlpha() < 255; }

inline CDataCenter* Dc() { return CDataCenter::GetInstance(); }

// Signed in as after a login: a membership with a mobile number and an expiry date, the title's
// package button enabled by the tool settings; the after-login steps ran and were answered.
inline void SignedIn(Ctx& c, int64_t expiry_moment = 4102444800) {
  {
    std::lock_guard<std::recursive_mutex> lock(Dc()->m_userLock);
    Dc()->m_userMgr.m_token = "tok";
    Dc()->m_userMgr.m_number = 1001;
    Dc()->m_userMgr.m_bLogin = true;
    Dc()->m_userMgr.mobile_num = L"13800000000";
  }
  {
    std::lock_guard<std::recursive_mutex> lock(Dc()->m_userSession.m_lock);
    STExpiredTime& t = Dc()->m_userSession.m_expiredTime;
    t.mobile_num = "13800000000";
    t.expired_time_stamp = 90 * 86400;
    t.expiry_date = "2099-12-31";
    t.expiry_moment = expiry_moment;
    t.reply_tick_ms = GetTickCount64();
  }
  Dc()->m_userSession.m_toolSetting.is_off_index_activity_popue = 1;
  c.main->AfterLogin();
  c.answered();
}

inline void Click(Ctx& c, ui::Window* w, const wchar_t* name) { c.d->Click(w, name); }

// Clicks a control that shows it is pending (disabled) as a person could not: the request's own
// one-at-a-time rule must hold the second one back.
inline void ForceClick(Ctx& c, ui::Window* w, const wchar_t* name) {
  if (ui::Control* control = w->FindControl(name)) control->SetEnabled(true);
  c.d->Click(w, name);
}

inline void CloseMain(Ctx&) { CUIManager::GetInstance()->ResetForTest(); }

inline void CloseTop(Ctx& c) {
  if (c.top) c.top->Close(1);
  c.top = nullptr;
  c.d->Idle();
}

inline bool HasToast(const std::wstring& text) {
  for (ui::Window* w : ui::Window::AllWindows()) {
    if (w->GetWindowClassName() != L"Toast") continue;
    if (auto* c = dynamic_cast<ui::RichEdit*>(w->FindControl(L"content")); c && c->GetText() == text) return true;
  }
  return false;
}

inline bool Contains(const std::wstring& text, const std::wstring& part) { return text.find(part) != std::wstring::npos; }

// The membership times arrived when the reply's tick is set again.
inline void ForgetMembershipReply() {
  std::lock_guard<std::recursive_mutex> lock(Dc()->m_userSession.m_lock);
  Dc()->m_userSession.m_expiredTime.reply_tick_ms = 0;
}
inline bool MembershipReplied() {
  std::lock_guard<std::recursive_mutex> lock(Dc()->m_userSession.m_lock);
  return Dc()->m_userSession.m_expiredTime.reply_tick_ms != 0;
}

inline void SetRichText(ui::Window* w, const wchar_t* name, const std::wstring& text) {
  if (auto* e = dynamic_cast<ui::RichEdit*>(w->FindControl(name))) e->SetText(text);
}

inline std::vector<Row> Rows() {
  const char* kSso = "/client/sso";
  std::vector<Row> rows;
  // --- FreshWebToken: the six web-window openers.
  rows.push_back({"FreshWebToken_centre", "POST", kSso, 1, [](Ctx& c) { SignedIn(c); },
                  [](Ctx& c) { return c.main->FindControl(L"headavatar_btn"); },
                  [](Ctx& c) { Click(c, c.main, L"headavatar_btn"); },
                  [](Ctx& c) { c.main->ShowCenterWnd(); },
                  [](Ctx& c) {
                    return Panes(c.main).m_pCenterWnd && Contains(Panes(c.main).m_pCenterWnd->GetCurrentUrl(), L"account_token=web-tok");
                  },
                  CloseMain});
  rows.push_back({"FreshWebToken_recharge", "POST", kSso, 1, [](Ctx& c) { SignedIn(c); },
                  [](Ctx& c) { return c.main->FindControl(L"game_recharge_btnb"); },
                  [](Ctx& c) { Click(c, c.main, L"game_recharge_btnb"); },
                  [](Ctx& c) { c.main->ShowRechargeWnd(std::string("123")); },
                  [](Ctx& c) {
                    return Panes(c.main).m_pRechargeWnd && Contains(Panes(c.main).m_pRechargeWnd->GetCurrentUrl(), L"chargeid=123");
                  },
                  CloseMain});
  rows.push_back({"FreshWebToken_repurchase", "POST", kSso, 1, [](Ctx& c) { SignedIn(c); },
                  [](Ctx& c) { return c.main->FindControl(L"repurchase_btn"); },
                  [](Ctx& c) {
                    c.main->FindControl(L"repurchase_btn")->SetVisible(true);
                    Click(c, c.main, L"repurchase_btn");
                  },
                  [](Ctx& c) { c.main->ShowRepurchaseWnd(); },
                  [](Ctx& c) { return Panes(c.main).m_pRepurchaseWnd != nullptr; }, CloseMain});
  rows.push_back({"FreshWebToken_package", "POST", kSso, 1, [](Ctx& c) { SignedIn(c); },
                  [](Ctx& c) { return c.main->FindControl(L"rechargebtn"); },
                  [](Ctx& c) { Click(c, c.main, L"rechargebtn"); },
                  [](Ctx& c) { c.main->ShowRecommendRechargeWnd(); },
                  [](Ctx& c) { return Panes(c.main).m_pRecommendRechargeWnd != nullptr; }, CloseMain});
  rows.push_back({"FreshWebToken_realname", "POST", kSso, 1, [](Ctx& c) { SignedIn(c); },
                  nullptr, [](Ctx& c) { c.main->ShowRealNameAuthorWnd(); },
                  [](Ctx& c) { c.main->ShowRealNameAuthorWnd(); },
                  [](Ctx& c) { return Panes(c.main).m_pRealNameWnd != nullptr; }, CloseMain});
  rows.push_back({"FreshWebToken_norealname", "POST", kSso, 1, [](Ctx& c) { SignedIn(c); },
                  nullptr, [](Ctx& c) { c.main->ShowNoRealNameAuthorWnd(); },
                  [](Ctx& c) { c.main->ShowNoRealNameAuthorWnd(); },
                  [](Ctx& c) { return Panes(c.main).m_pNoRealNameWnd != nullptr; }, CloseMain});
  // --- CheckVersion: its update document, before the login page and before a start.
  rows.push_back({"CheckVersion_login", "GET", "/pc/pc_kestrun2020_buildnum.xml", 1,
                  [](Ctx&) { Dc()->m_nVersionResult = -1; },
                  [](Ctx& c) { return c.main->FindControl(L"login_btn"); },
                  [](Ctx& c) { Click(c, c.main, L"login_btn"); },
                  [](Ctx& c) { c.main->ShowLoginWnd(true); },
                  [](Ctx& c) { return Panes(c.main).m_pLoginWnd != nullptr && Dc()->m_nVersionResult == 1; }, CloseMain});
  rows.push_back({"CheckVersion_start", "GET", "/pc/pc_kestrun2020_buildnum.xml", 1,
                  [](Ctx& c) {
                    SignedIn(c, 0);  // the membership has run out: the start offers the recharge tip
                    Dc()->m_nVersionResult = -1;
                  },
                  [](Ctx& c) { return Panes(c.main).m_pCurrentAccPane->GetRoot()->FindSubControl(L"start_acc_btn"); },
                  [](Ctx& c) { Panes(c.main).m_pCurrentAccPane->onStartAcc(); },
                  [](Ctx& c) { Panes(c.main).m_pCurrentAccPane->onStartAcc(); },
                  [](Ctx& c) { return Panes(c.main).m_pRechargeTipsWnd != nullptr && Dc()->m_nVersionResult == 1; },
                  CloseMain});
  // --- GetUpdateTime: after the login page's "afterlogin", the recharge page's "close" and the
  // navigation bar's expiry button.
  rows.push_back({"GetUpdateTime_afterlogin", "POST", "/client/updatetime", 2,
                  [](Ctx& c) {
                    c.main->ShowLoginWnd(false);
                    c.until([&c] { return Panes(c.main).m_pLoginWnd->GetBrowser()->IsCppFuncRegistered(L"CallCplusLogin"); });
                  },
                  nullptr,
                  [](Ctx& c) {
                    Panes(c.main).m_pLoginWnd->GetBrowser()->RaisePageCall(
                        L"CallCplusLogin",
                        "{\"message\":{\"operation\":\"afterlogin\",\"data\":{\"account_token\":\"T-1\",\"mobile_num\":\"1\"}}}");
                  },
                  nullptr, [](Ctx& c) { return c.main->m_bLoggedIn; }, CloseMain});
  rows.push_back({"GetUpdateTime_recharge_close", "POST", "/client/updatetime", 1,
                  [](Ctx& c) {
                    SignedIn(c);
                    c.main->ShowRechargeWnd(std::string());
                    c.until([&c] {
                      return Panes(c.main).m_pRechargeWnd &&
                             Panes(c.main).m_pRechargeWnd->GetBrowser()->IsCppFuncRegistered(L"CallCplusRecharge");
                    });
                    ForgetMembershipReply();
                  },
                  nullptr,
                  [](Ctx& c) {
                    Panes(c.main).m_pRechargeWnd->GetBrowser()->RaisePageCall(L"CallCplusRecharge",
                                                                         "{\"message\":{\"operation\":\"close\"}}");
                  },
                  nullptr, [](Ctx&) { return MembershipReplied(); }, CloseMain});
  rows.push_back({"GetUpdateTime_expiry_button", "POST", "/client/updatetime", 1,
                  [](Ctx& c) {
                    SignedIn(c);
                    ForgetMembershipReply();
                  },
                  [](Ctx& c) { return c.main->FindControl(L"expired_date_btn"); },
                  [](Ctx& c) { Click(c, c.main, L"expired_date_btn"); },
                  [](Ctx& c) { ForceClick(c, c.main, L"expired_date_btn"); },
                  [](Ctx&) { return MembershipReplied(); }, CloseMain});
  // --- GetCheckRebuy: asked as the navigation bar turns to the logged-in state (event 9 after
  // a login); a second login turn while the first answer is out asks nothing more.
  auto login_turn = [](Ctx& c) {
    Panes(c.main).m_pLeftNavPane->SetLoginState(false);
    c.main->UpdateExpireTime();
  };
  rows.push_back({"GetCheckRebuy_login", "POST", "/client/user/check_card_rebuy", 1,
                  [](Ctx& c) {
                    SignedIn(c);
                    Panes(c.main).m_pLeftNavPane->repurchase_btn()->SetVisible(false);
                  },
                  nullptr, login_turn, login_turn,
                  [](Ctx& c) { return Panes(c.main).m_pLeftNavPane->repurchase_btn()->IsVisibleSelf(); }, CloseMain});
  // --- GetProblemType, then the feedback window.
  rows.push_back({"GetProblemType_feedback", "POST", "//client/setting", 1, [](Ctx& c) { SignedIn(c); },
                  [](Ctx& c) { return c.main->FindControl(L"useold"); },
                  [](Ctx& c) { Click(c, c.main, L"useold"); },
                  [](Ctx& c) { ForceClick(c, c.main, L"useold"); },
                  [](Ctx&) { return ui::test::Driver::FindWindow(L"old version window") != nullptr; }, CloseMain});
  // --- UploadImage: the feedback window's screenshots, then its report.
  rows.push_back({"UploadImage_submit", "POST", "//tools/upload", 1,
                  [](Ctx& c) {
                    SignedIn(c);
                    ResetProblemReportLimit();  // one report per interval: this one may go
                    COldWnd* wnd = COldWnd::ShowFeedbackWnd(c.main->GetHWND());
                    wnd->ShowWindow(true, true);
                    if (auto* other = dynamic_cast<ui::CheckBox*>(wnd->FindControl(L"other"))) other->Selected(true, false);
                    SetRichText(wnd, L"advicetext", L"一二三四五六七八九十一二三四五");
                    SetRichText(wnd, L"qqname", L"12345");
                    wnd->AddPicture(L"Z:" + win32::Utf8ToWide(c.pictureFile));
                    c.top = wnd;
                  },
                  [](Ctx& c) { return c.top->FindControl(L"submitanddownload"); },
                  [](Ctx& c) { Click(c, c.top, L"submitanddownload"); },
                  [](Ctx& c) { static_cast<COldWnd*>(c.top)->OnSubmit(); },
                  [](Ctx&) { return HasToast(L"    反馈成功     "); },  // shown once the service took the report
                  CloseTop});
  // --- GetAnnounceContent: the announcement window opened on an announcement.
  rows.push_back({"GetAnnounceContent_select", "GET", "/api/news/8", 1,
                  [](Ctx& c) {
                    Panes(c.main).m_pMainPage->ShowNewsWnd();
                    CNewsWnd* wnd = Panes(c.main).m_pMainPage->news_wnd();
                    NewsRecord eight, nine;
                    eight.id = 8;
                    eight.title = L"新游上线";
                    nine.id = 9;
                    nine.title = L"活动";
                    wnd->FillNewsList({eight, nine});
                    c.top = wnd;
                  },
                  nullptr, [](Ctx& c) { static_cast<CNewsWnd*>(c.top)->SelectNewsById(L"8"); },
                  [](Ctx& c) { static_cast<CNewsWnd*>(c.top)->SelectNewsById(L"8"); },
                  [](Ctx& c) {
                    auto* wnd = static_cast<CNewsWnd*>(c.top);
                    if (wnd->pending_content() == L"公告正文") return true;
                    for (const auto& call : wnd->content_view()->js_calls())
                      if (call.function == L"showcontent" && Contains(call.params, L"公告正文")) return true;
                    return false;
                  },
                  CloseTop});
  // --- GetAdvertiseList: the acceleration pane's feedback group title.
  rows.push_back({"GetAdvertiseList_feed_title", "GET", "/tools/advertise/list", 1,
                  [](Ctx& c) {
                    Panes(c.main).m_pCurrentAccPane->m_FeedTitle.clear();
                    if (auto* feed = dynamic_cast<ui::Label*>(c.main->FindControl(L"btn_feed_addgroup"))) feed->SetText(L"");
                  },
                  nullptr, [](Ctx& c) { Panes(c.main).m_pCurrentAccPane->RequestFeedTitle(); },
                  [](Ctx& c) { Panes(c.main).m_pCurrentAccPane->RequestFeedTitle(); },
                  [](Ctx& c) {
                    auto* feed = dynamic_cast<ui::Label*>(c.main->FindControl(L"btn_feed_addgroup"));
                    return feed && feed->GetText() == L"加速礼包";
                  },
                  CloseMain});
  return rows;
}

}  // namespace movedcalls
