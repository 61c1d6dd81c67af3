// Every store write a window makes (store_writes.h) while another process of the same account,
// stopped in the middle of its own write of the same store, holds that store's lock for 5 s:
// the UI loop goes on turning (no turn near the hold; a frozen loop would take all of it), the
// window shows its result without waiting for the store (where the result does not come from
// the store itself), a read made right afterwards gives the written value, and once the writer
// goes on both its write and the window's are on the disk: nothing lost.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "../../support/stopped_writer.h"
#include "../../support/wait_until.h"
#include "mainframe_fixture.h"
#include "store_writes.h"

namespace mftest {
namespace {

constexpr auto kHold = std::chrono::seconds(5);
// A turn of the loop longer than this means it waited for the held store (a generous ceiling:
// a sanitizer build on a busy machine takes its time, but nowhere near the hold).
constexpr double kLongestTurnMs = 2000;

std::string RowName(const testing::TestParamInfo<storewrites::Row>& info) { return info.param.name; }

class StoreWriteTest : public MainFrameTest, public testing::WithParamInterface<storewrites::Row> {};

// The writers go on once the hold is over (or the test is done with them), from a thread of
// their own: a UI thread that waited for the store could never let them go.
class Release {
 public:
  explicit Release(std::vector<std::unique_ptr<kestest::StoppedWriter>>* writers)
      : thread_([this, writers] {
          std::unique_lock<std::mutex> lock(mu_);
          cv_.wait_for(lock, kHold, [this] { return now_; });
          for (auto& w : *writers) w->Continue();
          released_ = true;
        }) {}
  ~Release() { Now(); }
  void Now() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      now_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  bool released() {
    std::lock_guard<std::mutex> lock(mu_);
    return released_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool now_ = false, released_ = false;
  std::thread thread_;
};

TEST_P(StoreWriteTest, TheLoopTurnsWhileAStoppedWriterHoldsTheStore) {
  const storewrites::Row& row = GetParam();
  OnUi([&](ui::test::Driver& d) {
    storewrites::Ctx c;
    c.main = MakeMain();
    c.main->ShowWindow(true, true);
    c.d = &d;
    Answered(d);
    row.prepare(c);
    d.Idle();

    std::vector<std::unique_ptr<kestest::StoppedWriter>> writers;
    for (const storewrites::WriterArgs& args : row.writers()) {
      writers.push_back(std::make_unique<kestest::StoppedWriter>(root_, args));
      ASSERT_TRUE(writers.back()->WaitStopped(60000)) << "the writer of " << args[0] << " " << args[1]
                                                      << " did not stop inside its write";
    }
    Release release(&writers);

    nbase::MessageLoop* loop = nbase::MessageLoop::current();
    double longest = 0;
    loop->set_turn_observer([&longest](nbase::TimeDelta t) { longest = std::max(longest, t.ToMicroseconds() / 1000.0); });
    loop->PostTask([&] { row.start(c); });  // the action in a turn of its own, as a click comes
    bool shown_while_held = false;
    // A window whose result needs the store shows it is busy meanwhile: its picture then.
    const bool pending_shot = c.top != nullptr;
    bool pending_shot_taken = false;
    const bool shown = d.WaitFor([&] {
      if (row.shown(c)) {
        shown_while_held = !release.released();
        return true;
      }
      if (pending_shot && !pending_shot_taken && !row.shownWhileHeld) {
        const fs::path dir = fs::path(KESTRUN_TEST_BIN_DIR).parent_path() / "screenshots";
        fs::create_directories(dir);
        pending_shot_taken = d.Snapshot(c.top, (dir / ("store_held_" + std::string(row.name) + ".png")).string());
      }
      return false;
    });
    loop->set_turn_observer(nullptr);
    EXPECT_TRUE(shown) << "the window never showed the action's result";
    if (!row.shownWhileHeld && pending_shot) {
      EXPECT_TRUE(pending_shot_taken) << "no picture of the window while its write was held";
    }
    if (row.shownWhileHeld) {
      EXPECT_TRUE(shown_while_held) << "the result waited for the held store";
    }
    EXPECT_LT(longest, kLongestTurnMs) << "a turn of the UI loop waited for the stopped writer";
    if (shown) {
      EXPECT_TRUE(row.reread(c)) << "a read right after the write did not see it";
    }

    release.Now();
    for (auto& w : writers) EXPECT_EQ(w->Finish(60000), 0) << "the stopped writer's own write failed";
    EXPECT_TRUE(kestest::Eventually("the window's write is on the disk", row.landed));
    // Nothing of the other writer lost either.
    for (const storewrites::WriterArgs& args : row.writers()) {
      if (args[0] != "profile") continue;
      EXPECT_EQ(storewrites::OnDisk(Utf8ToWide(args[1]), Utf8ToWide(args[2]).c_str(), L"stopped_writer"), L"1") << args[1];
    }
    if (row.finish) row.finish(c);
  });
}

INSTANTIATE_TEST_SUITE_P(Windows, StoreWriteTest, testing::ValuesIn(storewrites::Rows()), RowName);

}  // namespace
}  // namespace mftest
