// Thread starts of the layer: every thread gets an alternate signal stack, so a handler of a
// fatal signal can still run when the thread has overflowed its own stack; a thread's handle is
// signalled only once the thread has wholly ended.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <windows.h>

#include <atomic>
#include <chrono>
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

// Per-thread clean-up as libraries do it: a C++ thread_local object and a key's destructor, each
// slow, each recording that it ran.
std::atomic<bool> g_local_done{false};
std::atomic<bool> g_key_done{false};
struct SlowLocal {
  ~SlowLocal() {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    g_local_done = true;
  }
};
thread_local SlowLocal* t_touch = nullptr;
pthread_key_t g_key;

TEST(ThreadHandle, IsSignalledOnlyAfterTheThreadsOwnCleanUp) {
  ASSERT_EQ(pthread_key_create(&g_key, [](void*) {
              std::this_thread::sleep_for(std::chrono::milliseconds(150));
              g_key_done = true;
            }),
            0);
  HANDLE thread = CreateThread(
      nullptr, 0, [](LPVOID) -> DWORD {
        thread_local SlowLocal local;
        t_touch = &local;
        pthread_setspecific(g_key, &g_key);
        return 7;
      },
      nullptr, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
  EXPECT_TRUE(g_local_done.load()) << "the handle was signalled before the thread's locals were destroyed";
  EXPECT_TRUE(g_key_done.load()) << "the handle was signalled before the thread's keys were cleaned up";
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 7u);
  CloseHandle(thread);
  pthread_key_delete(g_key);
}

TEST(ThreadHandle, ExitCodeIsStillActiveUntilTheThreadEnded) {
  static std::atomic<bool> go{false};
  HANDLE thread = CreateThread(
      nullptr, 0, [](LPVOID) -> DWORD {
        while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 3;
      },
      nullptr, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(thread, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  go = true;
  ASSERT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 3u);
  CloseHandle(thread);
}

// A child of fork() has none of its parent's threads (nor the one that signals ended threads):
// its own threads still end and are waited for.
TEST(ThreadHandle, AChildOfForkWaitsForItsOwnThreads) {
  HANDLE before = CreateThread(nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, 0, nullptr);
  ASSERT_NE(before, nullptr);
  ASSERT_EQ(WaitForSingleObject(before, 60000), WAIT_OBJECT_0);
  CloseHandle(before);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    HANDLE own = CreateThread(nullptr, 0, [](LPVOID) -> DWORD { return 5; }, nullptr, 0, nullptr);
    DWORD waited = own ? WaitForSingleObject(own, 10000) : WAIT_FAILED;
    DWORD code = 0;
    if (own) GetExitCodeThread(own, &code);
    _exit(waited == WAIT_OBJECT_0 && code == 5 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);  // the child ends within its own 10 s wait
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's thread was never seen to end";
}

}  // namespace
