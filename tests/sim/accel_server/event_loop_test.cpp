// The stand-ins' event loop: waits end when the socket is ready, at their time-out (never
// before it), or when cancelled; stop() returns once the jobs have ended.
#include "event_loop.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>

using namespace accel_sim;

namespace {

using clock_type = std::chrono::steady_clock;

struct outcome {
  bool timed_wait = true;     // a wait with a time-out and nothing sent
  double waited_ms = 0;
  ssize_t read = -2;          // a read once a byte was sent
  bool cancelled_wait = true;  // a wait that cancel() ended
  double paused_ms = 0;       // a pause of 15 ms
};

job exercise(event_loop& loop, int mine, int theirs, std::promise<void>& waiting, std::promise<outcome>& done) {
  outcome o;
  auto t = clock_type::now();
  o.timed_wait = co_await loop.wait(mine, event_loop::kRead, 30);
  o.waited_ms = std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
  char byte = 'x';
  if (::send(theirs, &byte, 1, MSG_NOSIGNAL) != 1) o.read = -3;
  else o.read = co_await loop.read_some(mine, &byte, 1);
  t = clock_type::now();
  co_await loop.sleep(15);
  o.paused_ms = std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
  waiting.set_value();
  o.cancelled_wait = co_await loop.wait(mine, event_loop::kRead);
  done.set_value(o);
}

job drain(event_loop& loop, int fd, std::promise<ssize_t>& ended) {
  char buf[64];
  ssize_t n;
  while ((n = co_await loop.read_some(fd, buf, sizeof buf)) > 0) {
  }
  ended.set_value(n);
}

}  // namespace

TEST(EventLoop, AWaitEndsWhenReadyAtItsTimeOutOrWhenCancelled) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  event_loop loop;
  ASSERT_TRUE(loop.start());
  std::promise<void> waiting;
  std::promise<outcome> done;
  loop.post([&] {
    ASSERT_TRUE(loop.adopt(pair[0]));
    loop.spawn(exercise(loop, pair[0], pair[1], waiting, done));
  });
  auto w = waiting.get_future();
  ASSERT_EQ(w.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  loop.post([&] { loop.cancel(pair[0]); });
  auto d = done.get_future();
  ASSERT_EQ(d.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  outcome o = d.get();
  EXPECT_FALSE(o.timed_wait);
  EXPECT_GE(o.waited_ms, 30.0);  // a time-out never ends a wait early
  EXPECT_EQ(o.read, 1);
  EXPECT_GE(o.paused_ms, 15.0);
  EXPECT_FALSE(o.cancelled_wait);
  loop.stop([&] { loop.close(pair[0]); });
  ::close(pair[1]);
}

TEST(EventLoop, StopReturnsOnceTheJobsItsCallbackWokeHaveEnded) {
  constexpr int kJobs = 5;
  int pairs[kJobs][2];
  std::promise<ssize_t> ended[kJobs];
  event_loop loop;
  ASSERT_TRUE(loop.start());
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pairs[i]), 0);
    loop.post([&, i] {
      ASSERT_TRUE(loop.adopt(pairs[i][0]));
      loop.spawn(drain(loop, pairs[i][0], ended[i]));
    });
  }
  // Every job waits for bytes that never come; stop's callback shuts their sockets down.
  loop.stop([&] {
    for (auto& p : pairs) ::shutdown(p[0], SHUT_RDWR);
  });
  for (auto& e : ended) {
    auto f = e.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);  // before stop returned
    EXPECT_EQ(f.get(), 0);  // the end of stream the shutdown gave
  }
  for (auto& p : pairs) {
    ::close(p[0]);
    ::close(p[1]);
  }
}
