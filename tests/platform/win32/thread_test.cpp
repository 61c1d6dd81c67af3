// Thread starts of the layer: every thread gets an alternate signal stack, so a handler of a
// fatal signal can still run when the thread has overflowed its own stack.
#include <gtest/gtest.h>
#include <signal.h>

#include <windows.h>

#include <thread>

namespace {

struct AltStackSeen {
  bool enabled = false;
  size_t size = 0;
  void* where = nullptr;
};

AltStackSeen Current() {
  stack_t current = {};
  AltStackSeen seen;
  if (sigaltstack(nullptr, &current) == 0) {
    seen.enabled = !(current.ss_flags & SS_DISABLE);
    seen.size = current.ss_size;
    seen.where = current.ss_sp;
  }
  return seen;
}

TEST(PrepareCurrentThread, GivesAThreadWithoutOneAnAlternateStackOnce) {
  std::thread([] {
    stack_t off = {};
    off.ss_flags = SS_DISABLE;
    ASSERT_EQ(sigaltstack(&off, nullptr), 0);  // a plain thread, whatever the build gave it
    ASSERT_FALSE(Current().enabled);
    win32::PrepareCurrentThread();
    AltStackSeen first = Current();
    EXPECT_TRUE(first.enabled);
    EXPECT_GE(first.size, win32::kAltStackSize);
    win32::PrepareCurrentThread();  // again: the same stack
    EXPECT_EQ(Current().where, first.where);
  }).join();
}

TEST(PrepareCurrentThread, CreateThreadStartsThreadsWithOne) {
  static AltStackSeen seen;
  HANDLE thread = CreateThread(
      nullptr, 0, [](LPVOID) -> DWORD {
        seen = Current();
        return 0;
      },
      nullptr, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  CloseHandle(thread);
  EXPECT_TRUE(seen.enabled);
  EXPECT_GE(seen.size, win32::kAltStackSize);
}

}  // namespace
