// The account web windows as the main window drives them: the placeholder page shows the name of
// the page given, the marks, the current address, and the close callback that runs once when
// the window goes.
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <iterator>

#include "base/proto_thread.h"
#include "base/thread_id.h"
#include "ui/global_manager.h"
#include "web/ccenterwnd.h"
#include "web/cloginwnd.h"
#include "web/crechargewnd.h"
#include "web/crepurchasewnd.h"
#include "../../support/ui_test_driver.h"

namespace {

class WebWndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ifstream in(std::string(KESTRUN_TEST_BIN_DIR) + "/resources.zip", std::ios::binary);
    archive_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    ASSERT_FALSE(archive_.empty());
    ui::GlobalManager::Startup(L"resources\\themes\\default\\", false);
    ASSERT_TRUE(ui::GlobalManager::OpenResZip(archive_.data(), archive_.size(), ""));
    ASSERT_TRUE(ui::GlobalManager::LoadGlobalResource());
    loop_ = std::make_unique<nbase::MessageLoop>(nbase::MessageLoop::kUIMessageLoop);
  }
  void TearDown() override {
    while (!ui::Window::AllWindows().empty()) ui::Window::AllWindows().front()->Destroy();
    loop_.reset();
    ui::GlobalManager::Shutdown();
  }
  std::string archive_;
  std::unique_ptr<nbase::MessageLoop> loop_;
};

TEST_F(WebWndTest, PlaceholderShowsThePageNameAndKeepsTheAddress) {
  auto* w = new CRechargeWnd();
  ASSERT_NE(w->CreateWebWnd(nullptr, L"standalone recharge window", 0), nullptr);
  EXPECT_TRUE(w->m_bPageStale);
  EXPECT_FALSE(w->m_bShown);
  EXPECT_FALSE(w->IsBrowserVisible());
  EXPECT_FALSE(w->IsWindowVisible());
  w->ShowPage(L"https://www.kestrun.com/web/recharge.html?lang=zh_CN&account_token=x");
  EXPECT_FALSE(w->m_bPageStale);
  EXPECT_TRUE(w->m_bShown);
  EXPECT_TRUE(w->IsBrowserVisible());
  EXPECT_TRUE(w->IsWindowVisible());
  EXPECT_EQ(w->GetPageName(), L"recharge.html");
  EXPECT_EQ(dynamic_cast<ui::Label*>(w->FindControl(L"web_page_lb"))->GetText(), L"recharge.html");
  EXPECT_EQ(w->GetCurrentUrl(), L"https://www.kestrun.com/web/recharge.html?lang=zh_CN&account_token=x");
  EXPECT_EQ(w->GetText(), L"standalone recharge window");
  w->Destroy();
}

TEST_F(WebWndTest, CloseCallbackRunsOnceWhenTheWindowGoes) {
  int calls = 0;
  auto* w = new CRepurchaseWnd();
  ASSERT_NE(w->CreateWebWnd(nullptr, L"standalone repurchase window", 0), nullptr);
  w->SetCloseCallback([&](const std::wstring& text) {
    ++calls;
    EXPECT_TRUE(text.empty());
  });
  ui::test::Driver d(nbase::MessageLoop::current(), nullptr);
  d.Click(w, L"web_closebtn");  // the window's own close button
  d.Idle();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(ui::Window::AllWindows().empty());
}

TEST_F(WebWndTest, CenterPageLoadsOnlyWhenForcedOrStale) {
  auto* w = new CCenterWnd();
  ASSERT_NE(w->CreateWebWnd(nullptr, L"standalone center window", 0), nullptr);
  w->ShowPage(false, L"https://h/web/personal.html?a=1");
  w->ShowPage(false, L"https://h/web/personal.html?a=2");
  EXPECT_EQ(w->LoadCount(), 1);
  EXPECT_EQ(w->GetCurrentUrl(), L"https://h/web/personal.html?a=1");
  w->ShowPage(true, L"https://h/web/personal.html?a=3");
  EXPECT_EQ(w->LoadCount(), 2);
  EXPECT_EQ(w->GetCurrentUrl(), L"https://h/web/personal.html?a=3");
  w->Destroy();
}

TEST(WebPageNameTest, Table) {
  struct Row { const wchar_t* url; const wchar_t* name; } rows[] = {
      {L"https://h/web/recharge.html?x=1", L"recharge.html"},
      {L"http://127.0.0.1:10355/login.html?lang=zh_CN", L"login.html"},
      {L"https://h/announcement.html#top", L"announcement.html"},
      {L"", L""},
      {L"plain", L"plain"},
  };
  for (auto& r : rows) EXPECT_EQ(WebPageNameOf(r.url), r.name) << r.url;
}

}  // namespace
