// Every service call a window starts (moved_calls.h) while the stand-in service holds its route
// open: the window goes on answering (another control's click shows its effect within as many
// loop rounds as with nothing pending), the control that started the call shows it is pending,
// the same request asked again meanwhile is not sent, and the Part's result shows once the
// answer is released. Closed before the answer: the answer reaches nothing (ASan would see a
// callback on the destroyed window), and no window opens for it.
#include <chrono>
#include <thread>

#include "mainframe_fixture.h"
#include "moved_calls.h"

namespace mftest {
namespace {

struct Param {
  movedcalls::Row row;
  bool closed;  // the window is closed before the answer
};

void PrintTo(const Param& p, std::ostream* os) { *os << p.row.name << (p.closed ? " (closed)" : ""); }

std::string ParamName(const testing::TestParamInfo<Param>& info) {
  return std::string(info.param.row.name) + (info.param.closed ? "_ClosedBeforeTheAnswer" : "_AnswerShows");
}

std::vector<Param> Params() {
  std::vector<Param> params;
  for (const movedcalls::Row& row : movedcalls::Rows()) {
    params.push_back({row, false});
    params.push_back({row, true});
  }
  return params;
}

class ProtoCallTest : public MainFrameTest, public testing::WithParamInterface<Param> {
 protected:
  void SetUp() override {
    MainFrameTest::SetUp();
    if (HasFatalFailure()) return;
    picture_ = root_ + "/shot.png";
    WriteBytes(picture_, simsvc::PngBytes());
  }

  // One click on a navigation button of the main window, or on a check box of the row's own
  // window over it; the loop rounds until its effect shows (the click's own round is the first).
  int RoundsForAnotherClick(ui::test::Driver& d, movedcalls::Ctx& c) {
    std::function<bool()> shows;
    if (c.top && c.top->FindControl(L"delay")) {
      auto* box = dynamic_cast<ui::CheckBox*>(c.top->FindControl(L"delay"));
      bool was = box->IsSelected();
      d.Click(c.top, L"delay");
      shows = [box, was] { return box->IsSelected() != was; };
    } else if (c.top) {
      auto* list = static_cast<CNewsWnd*>(c.top)->list();
      ui::Control* item = list->GetItemAt(list->GetCount() - 1);
      item->Activate();
      d.Idle();
      auto* title = dynamic_cast<ui::Label*>(item->FindSubControl(L"title"));
      shows = [title] { return title->GetStateTextColor(ui::kControlStateNormal) == L"my_color00FFDC"; };
    } else {
      page_ = page_ == L"game_download_btnb" ? L"main_btnb" : L"game_download_btnb";
      const wchar_t* box = page_ == L"main_btnb" ? L"mainbox" : L"downloadbox";
      d.Click(c.main, page_);
      shows = [&c, box] { return c.main->FindControl(box)->IsVisible(); };
    }
    int rounds = 1;
    while (!shows() && rounds < 10) {
      d.Idle();
      ++rounds;
    }
    return rounds;
  }

  // Lets the Proto thread and the UI loop run until `done` holds (60 s of real time at most).
  static bool Until(ui::test::Driver& d, const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      Drain(THREAD_PROTO);
      d.Idle();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  std::string picture_;
  std::wstring page_;
};

TEST_P(ProtoCallTest, TheWindowGoesOnWhileTheServiceHoldsTheRoute) {
  const movedcalls::Row& row = GetParam().row;
  const bool closed = GetParam().closed;
  OnUi([&](ui::test::Driver& d) {
    movedcalls::Ctx c;
    c.main = MakeMain();
    c.main->ShowWindow(true, true);
    c.sim = &sim_;
    c.d = &d;
    c.answered = [&d] { Answered(d); };
    c.until = [&d](const std::function<bool()>& done) {
      return Until(d, [&] {
        nim_comp::CefManager::WaitForFetches(10000);
        return done();
      });
    };
    c.pictureFile = picture_;
    Answered(d);  // the main window's own start-up requests
    row.prepare(c);
    Answered(d);
    const int baseline = RoundsForAnotherClick(d, c);

    sim_.Hold(row.method, row.path);
    const int before = sim_.Count(row.method, row.path);
    ui::Control* origin = row.origin ? row.origin(c) : nullptr;
    const bool was_enabled = origin && origin->IsEnabled();
    const int was_alpha = origin ? origin->GetAlpha() : 0;
    row.start(c);
    ASSERT_TRUE(sim_.WaitHeld(row.method, row.path, 1)) << "the request never reached the service";
    if (origin) {
      EXPECT_TRUE(movedcalls::ShowsPending(origin)) << "the control that started the call shows it is pending";
      if (!closed) {  // its window as the person sees it meanwhile
        fs::path dir = fs::path(KESTRUN_TEST_BIN_DIR).parent_path() / "screenshots";
        fs::create_directories(dir);
        EXPECT_TRUE(d.Snapshot(origin->GetWindow(), (dir / ("pending_" + std::string(row.name) + ".png")).string()));
      }
    }
    // The loop goes on: another control answers as fast as with nothing pending, while the
    // request is still held (a UI thread waiting on it could not have come here).
    EXPECT_EQ(RoundsForAnotherClick(d, c), baseline);
    EXPECT_EQ(sim_.Held(row.method, row.path), 1);
    if (row.again) {
      row.again(c);
      d.Idle();
    }

    if (closed) {
      const bool own_window = c.top != nullptr;
      row.close(c);
      d.Idle();
      sim_.ReleaseHeld(row.method, row.path);
      ASSERT_TRUE(Until(d, [&] { return sim_.Held(row.method, row.path) == 0; }));
      Answered(d);
      Answered(d);
      // The answer came to nothing: no window of the row opened for it.
      if (own_window) {
        EXPECT_EQ(ui::test::Driver::FindWindow(L"Toast"), nullptr);
      } else {
        EXPECT_TRUE(ui::Window::AllWindows().empty());
      }
      EXPECT_EQ(sim_.Count(row.method, row.path) - before, row.requests);
      return;
    }

    EXPECT_FALSE(row.done(c)) << "the result showed before the answer";
    sim_.ReleaseHeld(row.method, row.path);
    EXPECT_TRUE(Until(d, [&] { return row.done(c); })) << "the result never showed";
    Answered(d);
    // One request: the second start while the first was out sent nothing.
    EXPECT_EQ(sim_.Count(row.method, row.path) - before, row.requests);
    if (origin) {  // as before the call
      EXPECT_EQ(origin->IsEnabled(), was_enabled);
      EXPECT_EQ(origin->GetAlpha(), was_alpha);
    }
  });
}

INSTANTIATE_TEST_SUITE_P(MovedCalls, ProtoCallTest, testing::ValuesIn(Params()), ParamName);

}  // namespace
}  // namespace mftest
