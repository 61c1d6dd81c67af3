// Events, mutexes, waits and the single-instance flag of the Win32 layer.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "win32/paths.h"
#include "win32/sync.h"

namespace {

class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/sync_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    win32::SetMachineRoot(root_);
  }
  void TearDown() override {
    win32::SetMachineRoot("");
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  // Runs `body` in a child process; its exit code (-1 when it did not exit normally).
  template <typename F>
  static int InChild(F body) {
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string root_;
};

TEST_F(SyncTest, EventStatesByKind) {
  struct Row {
    BOOL manual, initial;
    DWORD first, second;  // two waits without a set in between
  } rows[] = {
      {TRUE, TRUE, WAIT_OBJECT_0, WAIT_OBJECT_0},
      {FALSE, TRUE, WAIT_OBJECT_0, WAIT_TIMEOUT},
      {TRUE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT},
      {FALSE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT},
  };
  for (const Row& row : rows) {
    for (const wchar_t* name : {static_cast<const wchar_t*>(nullptr), L"Local\\state test"}) {
      HANDLE event = CreateEventW(nullptr, row.manual, row.initial, name);
      ASSERT_NE(event, nullptr);
      EXPECT_EQ(WaitForSingleObject(event, 0), row.first);
      EXPECT_EQ(WaitForSingleObject(event, 1), row.second);
      ASSERT_TRUE(ResetEvent(event));
      EXPECT_EQ(WaitForSingleObject(event, 0), (DWORD)WAIT_TIMEOUT);
      ASSERT_TRUE(SetEvent(event));
      EXPECT_EQ(WaitForSingleObject(event, 0), (DWORD)WAIT_OBJECT_0);
      EXPECT_EQ(WaitForSingleObject(event, 0), row.manual ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
      EXPECT_TRUE(CloseHandle(event));
    }
  }
}

TEST_F(SyncTest, SetFromAnotherThreadWakesInfiniteWait) {
  for (const wchar_t* name : {static_cast<const wchar_t*>(nullptr), L"wake"}) {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, name);
    std::thread setter([&] { SetEvent(event); });
    EXPECT_EQ(WaitForSingleObject(event, INFINITE), (DWORD)WAIT_OBJECT_0);
    setter.join();
    CloseHandle(event);
  }
}

TEST_F(SyncTest, WaitForMultipleTakesLowestSignalledIndex) {
  HANDLE exit_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE work = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE both[] = {exit_event, work};
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), (DWORD)WAIT_TIMEOUT);
  SetEvent(work);
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), (DWORD)WAIT_TIMEOUT);  // auto reset
  SetEvent(work);
  SetEvent(exit_event);
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), (DWORD)WAIT_OBJECT_0);  // exit wins
  ResetEvent(exit_event);
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);  // work kept its signal
  std::thread setter([&] { SetEvent(work); });
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
  setter.join();
  SetEvent(work);
  SetEvent(exit_event);
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), (DWORD)WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(work, 0), (DWORD)WAIT_TIMEOUT);
  HANDLE bad[] = {work, reinterpret_cast<HANDLE>(0x7777770)};
  EXPECT_EQ(WaitForMultipleObjects(2, bad, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
  CloseHandle(exit_event);
  CloseHandle(work);
}

TEST_F(SyncTest, WaitOnUnknownHandleFails) {
  EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(0x7777770), 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
  EXPECT_FALSE(SetEvent(nullptr));
  HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
  EXPECT_FALSE(SetEvent(mutex));  // not an event
  CloseHandle(mutex);
}

TEST_F(SyncTest, MutexIsRecursiveAndOwnedByThread) {
  HANDLE mutex = CreateMutexW(nullptr, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(mutex, 0), (DWORD)WAIT_OBJECT_0);  // owner again: count 2
  std::atomic<DWORD> other{0xdead};
  std::thread([&] {
    other = WaitForSingleObject(mutex, 0);
    EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_OWNER);
  }).join();
  EXPECT_EQ(other.load(), (DWORD)WAIT_TIMEOUT);
  EXPECT_TRUE(ReleaseMutex(mutex));
  std::thread([&] { other = WaitForSingleObject(mutex, 0); }).join();
  EXPECT_EQ(other.load(), (DWORD)WAIT_TIMEOUT);  // still held once
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_FALSE(ReleaseMutex(mutex));
  std::thread waiter([&] {
    other = WaitForSingleObject(mutex, INFINITE);
    ReleaseMutex(mutex);
  });
  waiter.join();
  EXPECT_EQ(other.load(), (DWORD)WAIT_OBJECT_0);
  CloseHandle(mutex);
}

TEST_F(SyncTest, NamedMutexIsOneObjectInTheProcess) {
  HANDLE a = CreateMutexW(nullptr, TRUE, L"m");
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);
  HANDLE b = CreateMutexW(nullptr, FALSE, L"m");
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
  HANDLE c = OpenMutexW(SYNCHRONIZE, FALSE, L"m");
  ASSERT_NE(c, nullptr);
  DWORD other = 0;
  std::thread([&] { other = WaitForSingleObject(c, 0); }).join();
  EXPECT_EQ(other, (DWORD)WAIT_TIMEOUT);
  EXPECT_TRUE(ReleaseMutex(b));
  std::thread([&] {
    other = WaitForSingleObject(c, 0);
    ReleaseMutex(c);
  }).join();
  EXPECT_EQ(other, (DWORD)WAIT_OBJECT_0);
  CloseHandle(a);
  CloseHandle(b);
  CloseHandle(c);
  EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, L"m"), nullptr);
}

TEST_F(SyncTest, NamedEventIsSharedAndLivesWithItsHandles) {
  EXPECT_EQ(OpenEventW(EVENT_MODIFY_STATE, FALSE, L"kestrun_close_event"), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(win32::SignalNamedEvent(L"kestrun_close_event"));

  HANDLE a = CreateEventW(nullptr, FALSE, FALSE, L"kestrun_close_event");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);
  HANDLE b = CreateEventW(nullptr, TRUE, TRUE, L"kestrun_close_event");  // state arguments ignored
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
  EXPECT_EQ(WaitForSingleObject(b, 0), (DWORD)WAIT_TIMEOUT);
  EXPECT_TRUE(win32::SignalNamedEvent(L"kestrun_close_event"));
  EXPECT_EQ(WaitForSingleObject(a, 0), (DWORD)WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(b, 0), (DWORD)WAIT_TIMEOUT);  // auto reset: one wait took it
  EXPECT_EQ(OpenEventW(EVENT_MODIFY_STATE, FALSE, L"Kestrun_Close_Event"), nullptr);  // case counts

  SetEvent(a);
  CloseHandle(a);
  CloseHandle(b);
  // Nobody holds it any more: gone, and a new one starts afresh.
  EXPECT_EQ(OpenEventW(EVENT_MODIFY_STATE, FALSE, L"kestrun_close_event"), nullptr);
  HANDLE c = CreateEventW(nullptr, FALSE, FALSE, L"kestrun_close_event");
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(c, 0), (DWORD)WAIT_TIMEOUT);
  CloseHandle(c);
}

TEST_F(SyncTest, NamedEventCrossesProcesses) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, L"cross");
  ASSERT_NE(event, nullptr);
  HANDLE any[] = {CreateEventW(nullptr, TRUE, FALSE, nullptr), event};
  // The child sets it; this process's wait ends (a multi-object wait notices it as well).
  EXPECT_EQ(InChild([] { return win32::SignalNamedEvent(L"cross") ? 0 : 1; }), 0);
  EXPECT_EQ(WaitForMultipleObjects(2, any, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
  std::thread late([] {
    usleep(1000);
    InChild([] { return win32::SignalNamedEvent(L"cross") ? 0 : 1; });
  });
  EXPECT_EQ(WaitForSingleObject(event, INFINITE), (DWORD)WAIT_OBJECT_0);
  late.join();
  CloseHandle(any[0]);
  CloseHandle(event);
}

TEST_F(SyncTest, EventOfEndedProcessIsGone) {
  EXPECT_EQ(InChild([] {
              HANDLE e = CreateEventW(nullptr, TRUE, TRUE, L"orphan");
              return e ? 0 : 1;  // ends without closing the handle
            }),
            0);
  EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, L"orphan"), nullptr);
  HANDLE fresh = CreateEventW(nullptr, TRUE, FALSE, L"orphan");
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(fresh, 0), (DWORD)WAIT_TIMEOUT);
  CloseHandle(fresh);
}

TEST_F(SyncTest, SharedSectionFlagIsHeldUntilTheProcessEnds) {
  // A child takes the flag and ends: the flag is free again.
  EXPECT_EQ(InChild([] { return win32::TestAndSetSharedSectionFlag("Shared") ? 0 : 1; }), 0);
  EXPECT_TRUE(win32::TestAndSetSharedSectionFlag("Shared"));
  EXPECT_FALSE(win32::TestAndSetSharedSectionFlag("Shared"));
  EXPECT_EQ(InChild([] { return win32::TestAndSetSharedSectionFlag("Shared") ? 0 : 1; }), 1);
  EXPECT_TRUE(win32::TestAndSetSharedSectionFlag("Other"));
  // Another machine is another world.
  win32::SetMachineRoot(root_ + "/elsewhere");
  EXPECT_TRUE(win32::TestAndSetSharedSectionFlag("Shared"));
}

// A process of ours stopped while it creates or opens a named event (SIGSTOP between the two
// steps) holds that object's creation lock: creating or opening the event elsewhere fails within
// the bound instead of waiting for it, and works again once the lock is let go.
TEST_F(SyncTest, AStoppedCreatorMakesCreationAndOpeningFailWithinTheBound) {
  HANDLE first = CreateEventW(nullptr, TRUE, FALSE, L"held");
  ASSERT_NE(first, nullptr);
  int blocker = open((root_ + "/.kernel/objects/held").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(blocker, 0);
  struct flock creating = {};
  creating.l_type = F_WRLCK;
  creating.l_whence = SEEK_SET;
  creating.l_start = 1;
  creating.l_len = 1;
  ASSERT_EQ(fcntl(blocker, F_OFD_SETLK, &creating), 0);
  setenv("KESTRUN_STORE_LOCK_TIMEOUT_MS", "200", 1);
  struct Outcome {
    bool created, opened;
    DWORD create_error, open_error;
  };
  auto attempt = std::async(std::launch::async, [] {
    Outcome o{};
    HANDLE c = CreateEventW(nullptr, TRUE, FALSE, L"held");
    o.created = c != nullptr;
    o.create_error = GetLastError();
    if (c) CloseHandle(c);
    HANDLE e = OpenEventW(SYNCHRONIZE, FALSE, L"held");
    o.opened = e != nullptr;
    o.open_error = GetLastError();
    if (e) CloseHandle(e);
    return o;
  });
  const bool ended = attempt.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  close(blocker);  // lets a call that still waits go on, so the test ends either way
  const Outcome o = attempt.get();
  unsetenv("KESTRUN_STORE_LOCK_TIMEOUT_MS");
  EXPECT_TRUE(ended) << "the calls still waited for the creation lock after 60 s";
  EXPECT_FALSE(o.created);
  EXPECT_EQ(o.create_error, (DWORD)ERROR_TIMEOUT);
  EXPECT_FALSE(o.opened);
  EXPECT_EQ(o.open_error, (DWORD)ERROR_TIMEOUT);
  HANDLE again = OpenEventW(SYNCHRONIZE, FALSE, L"held");
  EXPECT_NE(again, nullptr) << "the event is not usable once the lock is let go";
  if (again) CloseHandle(again);
  CloseHandle(first);
}

}  // namespace
