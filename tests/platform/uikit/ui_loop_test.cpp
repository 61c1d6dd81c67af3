// The UI loop runs on its thread's GLib main context: main-context sources (GDK's events) are
// served while it runs, posts from other threads wake it through its eventfd, and delayed
// tasks keep the loop's clock.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "nbase/base.h"

namespace {

TEST(UiLoop, ServesMainContextSourcesBetweenTasks) {
  nbase::MessageLoop loop(nbase::MessageLoop::kUIMessageLoop);
  std::vector<std::string> order;
  GMainContext* ctx = g_main_context_get_thread_default();
  if (!ctx) ctx = g_main_context_default();
  GSource* idle = g_idle_source_new();
  struct Data {
    std::vector<std::string>* order;
    nbase::MessageLoop* loop;
  } data{&order, &loop};
  g_source_set_callback(
      idle,
      [](gpointer p) -> gboolean {
        auto* d = static_cast<Data*>(p);
        d->order->push_back("glib");
        // As a GDK handler does: the event becomes a task of the loop's FIFO.
        d->loop->PostTask([d] {
          d->order->push_back("task from glib");
          d->loop->PostQuit();
        });
        return G_SOURCE_REMOVE;
      },
      &data, nullptr);
  g_source_attach(idle, ctx);
  g_source_unref(idle);
  loop.PostTask([&] { order.push_back("task"); });
  loop.Run();
  EXPECT_EQ(order, (std::vector<std::string>{"task", "glib", "task from glib"}));
}

TEST(UiLoop, PostsFromAnotherThreadWakeTheSleepingLoop) {
  nbase::MessageLoop loop(nbase::MessageLoop::kUIMessageLoop);
  auto proxy = loop.message_loop_proxy();
  std::atomic<int> ran{0};
  std::thread poster([proxy, &ran] {
    for (int i = 0; i < 100; ++i) proxy->PostTask([&ran] { ++ran; });
    proxy->PostQuit();
  });
  loop.Run();  // sleeps in g_main_context_iteration until the eventfd fires
  poster.join();
  EXPECT_EQ(ran.load(), 100);
}

TEST(UiLoop, DelayedTasksFollowTheVirtualClock) {
  nbase::ManualTickClock clock;
  nbase::MessageLoop loop(nbase::MessageLoop::kUIMessageLoop, &clock);
  bool ran = false;
  loop.PostDelayedTask([&] { ran = true; }, nbase::TimeDelta::FromMilliseconds(500));
  std::thread advancer([&clock] { clock.Advance(nbase::TimeDelta::FromMilliseconds(500)); });
  EXPECT_TRUE(loop.RunUntil([&] { return ran; }));
  advancer.join();
  EXPECT_TRUE(ran);
}

TEST(UiLoop, QuitInsideANestedRunEndsItThenTheOuterRun) {
  nbase::MessageLoop loop(nbase::MessageLoop::kUIMessageLoop);
  bool nested_returned_false = false, later_ran = false;
  loop.PostTask([&] {
    loop.PostTask([&] { loop.PostQuit(); });
    nested_returned_false = !loop.RunUntil([] { return false; });
    loop.PostTask([&] { later_ran = true; });  // refused: the loop has ended
  });
  loop.Run();
  EXPECT_TRUE(nested_returned_false);
  EXPECT_FALSE(later_ran);
}

}  // namespace
