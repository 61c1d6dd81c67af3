// The driver's socket in process: commands reach the windows by class or name and the controls
// by name, input is handled before the reply, state waits end when the state holds or at their
// time-out, and unknown windows, controls and commands are errors.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../../support/kestrun_process.h"
#include "../uikit_ui/kit_fixture.h"
#include "ui/driver_server.h"
#include "win32/codepage.h"

namespace {

const char* kSkin = R"(<Window size="300,200"><VBox bkcolor="#FF16171D">
  <Button name="ok" height="40" text="OK"/>
  <Label name="lbl" height="30"/>
  <RichEdit name="edit" height="30"/>
  <ListBox name="list" height="60"/>
</VBox></Window>)";

class DrvWnd : public ui::WindowImplBase {
 public:
  std::wstring GetSkinFolder() override { return L""; }
  std::wstring GetSkinFile() override { return L"drv.xml"; }
  std::wstring GetWindowClassName() const override { return L"drvwnd"; }
  void InitWindow() override {
    FindControl(L"ok")->AttachClick([this](ui::EventArgs*) {
      static_cast<ui::Label*>(FindControl(L"lbl"))->SetText(L"clicked " + std::to_wstring(++clicks));
      return true;
    });
    // Three items whose data ids are not their positions.
    auto* list = static_cast<ui::Box*>(FindControl(L"list"));
    for (int i = 0; i < 3; ++i) {
      auto* item = new ui::Button();
      item->SetName(L"item");
      item->SetFixedHeight(20);
      item->SetText(L"item " + std::to_wstring(i));
      item->SetDataID(std::to_wstring(100 - i));
      item->AttachClick([this, i](ui::EventArgs*) {
        item_clicks.push_back(i);
        return true;
      });
      list->Add(item);
    }
  }
  int clicks = 0;
  std::vector<int> item_clicks;
};

class DriverServerTest : public kit_test::KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    if (HasFatalFailure()) return;
    Write("drv.xml", kSkin);
    path_ = root_ + "/driver.sock";
    ASSERT_TRUE(ui::DriverServer::Start(path_));
    wnd_ = new DrvWnd();
    wnd_->Create(nullptr, L"drv window", WS_POPUP, 0);
    wnd_->ShowWindow(true, true);
  }
  void TearDown() override {
    ui::DriverServer::Stop();
    KitTest::TearDown();
  }
  // Sends one request from another thread while this thread runs the loop (the virtual clock
  // moves 10 ms per round, so the driver's own state polls run).
  std::vector<std::string> Ask(const std::vector<std::string>& fields) {
    std::vector<std::string> reply;
    std::atomic<bool> done{false};
    std::thread client([&] {
      kestest::Driver d(path_);
      reply = d.Request(fields, 20000);
      done = true;
    });
    for (int i = 0; i < 20000 && !done; ++i) {
      loop_->RunUntilIdle();
      clock_.Advance(nbase::TimeDelta::FromMilliseconds(10));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    client.join();
    return reply;
  }
  std::string path_;
  DrvWnd* wnd_ = nullptr;
};

TEST_F(DriverServerTest, CommandsDriveWindowsAndControlsByName) {
  EXPECT_EQ(Ask({"ping"}), std::vector<std::string>{"ok"});
  auto windows = Ask({"windows"});
  ASSERT_GE(windows.size(), 2u);
  EXPECT_EQ(windows[1], "drvwnd|drv window|drv window|1|0");
  // By class and by window name alike.
  auto info = Ask({"window", "drv window"});
  ASSERT_GE(info.size(), 9u);
  EXPECT_EQ(info[1], "1");
  EXPECT_EQ(std::stoi(info[6]) - std::stoi(info[4]), 300);  // the skin's width
  EXPECT_EQ(Ask({"click", "drvwnd", "ok"})[0], "ok");
  // The reply came after the click was handled.
  auto lbl = Ask({"control", "drvwnd", "lbl"});
  ASSERT_GE(lbl.size(), 4u);
  EXPECT_EQ(lbl[3], "clicked 1");
  EXPECT_EQ(wnd_->clicks, 1);
  EXPECT_EQ(Ask({"focus", "drvwnd", "edit"})[0], "ok");
  EXPECT_EQ(Ask({"type", "drvwnd", "a\\b 中"})[0], "ok");  // escaped on the way
  EXPECT_EQ(Ask({"control", "drvwnd", "edit"})[3], "a\\b 中");
  EXPECT_EQ(Ask({"wait", "drvwnd", "lbl", "text=clicked 1", "1000"})[0], "ok");
  std::string png = root_ + "/drv.png";
  EXPECT_EQ(Ask({"snapshot", "drvwnd", png})[0], "ok");
  EXPECT_TRUE(std::filesystem::exists(png));
  EXPECT_EQ(Ask({"show", "drvwnd", "6"})[0], "ok");  // SW_MINIMIZE
  EXPECT_TRUE(wnd_->IsMinimized());
}

// List items by position and by data id: clicked, read and waited for; a missing item or a key
// that is not a position is no control.
TEST_F(DriverServerTest, ListItemsByPositionAndData) {
  EXPECT_EQ(Ask({"click", "drvwnd", "list[2]"})[0], "ok");
  EXPECT_EQ(Ask({"click", "drvwnd", "list[@100]"})[0], "ok");
  EXPECT_EQ(wnd_->item_clicks, (std::vector<int>{2, 0}));
  auto info = Ask({"control", "drvwnd", "list[@99]"});
  ASSERT_GE(info.size(), 4u);
  EXPECT_EQ(info[3], "item 1");
  EXPECT_EQ(Ask({"wait", "drvwnd", "list[1]", "text=item 1", "1000"})[0], "ok");
  EXPECT_EQ(Ask({"wait", "drvwnd", "list[@7]", "gone", "0"})[0], "ok");
  EXPECT_EQ(Ask({"wait", "drvwnd", "list[0]", "enabled", "0"})[0], "ok");
  wnd_->FindControl(L"ok")->SetEnabled(false);
  EXPECT_EQ(Ask({"wait", "drvwnd", "ok", "disabled", "0"})[0], "ok");
  EXPECT_EQ(Ask({"wait", "drvwnd", "ok", "enabled", "0"})[1], "timeout");
  for (const char* key : {"list[3]", "list[@7]", "list[x]", "list[]", "nosuch[0]", "lbl[0]"}) {
    auto reply = Ask({"click", "drvwnd", key});
    ASSERT_EQ(reply.size(), 2u) << key;
    EXPECT_EQ(reply[1], "no control") << key;
  }
  EXPECT_EQ(wnd_->item_clicks.size(), 2u);
}

TEST_F(DriverServerTest, WaitsEndWhenTheStateHoldsOrAtTheirTimeout) {
  // The label changes only after the wait started: a task 200 ms (virtual) later.
  ui::Label* lbl = static_cast<ui::Label*>(wnd_->FindControl(L"lbl"));
  loop_->message_loop_proxy()->PostDelayedTask([lbl] { lbl->SetText(L"late"); },
                                               nbase::TimeDelta::FromMilliseconds(200));
  EXPECT_EQ(Ask({"wait", "drvwnd", "lbl", "text=late", "30000"})[0], "ok");
  auto gone = Ask({"wait", "drvwnd", "gone", "0"});
  ASSERT_EQ(gone.size(), 2u);
  EXPECT_EQ(gone[1], "timeout");
  EXPECT_EQ(Ask({"wait", "nosuch", "gone", "0"})[0], "ok");
}

TEST_F(DriverServerTest, UnknownWindowsControlsAndCommandsAreErrors) {
  struct Row {
    std::vector<std::string> request;
    std::string reason;
  } rows[] = {
      {{"click", "nosuch", "ok"}, "no window"},
      {{"click", "drvwnd", "nosuch"}, "no control"},
      {{"frobnicate", "drvwnd", "ok"}, "unknown command"},
      {{"tray", "left", "3"}, "no tray icon"},
  };
  for (const Row& r : rows) {
    auto reply = Ask(r.request);
    ASSERT_EQ(reply.size(), 2u) << r.request[0];
    EXPECT_EQ(reply[0], "error");
    EXPECT_EQ(reply[1], r.reason) << r.request[0];
  }
  EXPECT_EQ(wnd_->clicks, 0);
}

// A library's own commands and control states (the browser control's page commands): they get
// the named window and control and the request's fields and may answer later from the loop; a
// built-in name stays the kit's own; a missing control is still "no control".
TEST_F(DriverServerTest, AddedCommandsAndStatesReachTheirControl) {
  // The added names live as long as the process: what they hold is owned, not borrowed.
  auto proxy = loop_->message_loop_proxy();
  ui::Window* drv = wnd_;
  ui::DriverServer::AddCommand("echoname", [proxy, drv](ui::Window* w, ui::Control* c, const ui::DriverServer::Fields& f,
                                                        ui::DriverServer::Reply reply) {
    std::string extra = f.size() > 3 ? f[3] : "";
    std::string name = win32::WideToUtf8(c->GetName());
    bool mine = w == drv;
    // Answered from a later task: the reply may come after the handler returned.
    proxy->PostTask([reply, name, extra, mine] { reply({"ok", name, extra, mine ? "1" : "0"}); });
  });
  ui::DriverServer::AddCommand("click", [](ui::Window*, ui::Control*, const ui::DriverServer::Fields&,
                                           ui::DriverServer::Reply reply) { reply({"error", "replaced"}); });
  auto ready = std::make_shared<bool>(false);
  ui::DriverServer::AddControlState("ready", [ready](ui::Control* c) { return *ready && c->GetName() == L"lbl"; });

  EXPECT_EQ(Ask({"echoname", "drvwnd", "lbl", "a\tb"}), (std::vector<std::string>{"ok", "lbl", "a\tb", "1"}));
  EXPECT_EQ(Ask({"echoname", "drvwnd", "nosuch", "x"}), (std::vector<std::string>{"error", "no control"}));
  EXPECT_EQ(Ask({"click", "drvwnd", "ok"})[0], "ok");
  EXPECT_EQ(wnd_->clicks, 1) << "the kit's own click ran";
  auto early = Ask({"wait", "drvwnd", "lbl", "ready", "0"});
  ASSERT_EQ(early.size(), 2u);
  EXPECT_EQ(early[1], "timeout");
  loop_->message_loop_proxy()->PostDelayedTask([ready] { *ready = true; }, nbase::TimeDelta::FromMilliseconds(200));
  EXPECT_EQ(Ask({"wait", "drvwnd", "lbl", "ready", "30000"})[0], "ok");
  EXPECT_EQ(Ask({"wait", "drvwnd", "ok", "ready", "0"})[1], "timeout") << "another control is not ready";
  EXPECT_EQ(Ask({"wait", "drvwnd", "lbl", "frobnicated", "0"})[1], "timeout") << "an unknown state never holds";
}

}  // namespace
