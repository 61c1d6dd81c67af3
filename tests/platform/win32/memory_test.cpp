// Pages of their own (VirtualAlloc / VirtualFree) and the heap's unused memory given back
// (_heapmin): what VirtualFree releases is no longer part of the process.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "win32_fixture.h"

namespace {

bool mapped(const void* p) {
  unsigned char in_core = 0;
  auto page = reinterpret_cast<uintptr_t>(p) & ~static_cast<uintptr_t>(sysconf(_SC_PAGESIZE) - 1);
  return ::mincore(reinterpret_cast<void*>(page), 1, &in_core) == 0;
}

TEST(VirtualMemory, PagesReadZeroTakeWritesAndGoBackOnRelease) {
  constexpr size_t kSize = 65536 + 40;  // not a whole number of pages
  auto* p = static_cast<unsigned char*>(VirtualAlloc(nullptr, kSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  ASSERT_NE(p, nullptr);
  std::vector<unsigned char> zero(kSize, 0);
  EXPECT_EQ(std::memcmp(p, zero.data(), kSize), 0);
  std::memset(p, 0x5A, kSize);
  EXPECT_EQ(p[kSize - 1], 0x5A);
  EXPECT_TRUE(mapped(p + kSize - 1));
  ASSERT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
  EXPECT_FALSE(mapped(p));
  EXPECT_FALSE(mapped(p + kSize - 1));
  // Released once only.
  EXPECT_FALSE(VirtualFree(p, 0, MEM_RELEASE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ADDRESS));
}

TEST(VirtualMemory, UnsupportedRequestsAreRefused) {
  struct row {
    const char* what;
    LPVOID address;
    SIZE_T size;
    DWORD type, protect;
  } rows[] = {
      {"no size", nullptr, 0, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE},
      {"reserve only", nullptr, 4096, MEM_RESERVE, PAGE_READWRITE},
      {"commit only", nullptr, 4096, MEM_COMMIT, PAGE_READWRITE},
      {"other protection", nullptr, 4096, MEM_RESERVE | MEM_COMMIT, 0x40},
      {"an address asked for", reinterpret_cast<LPVOID>(0x10000), 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    SetLastError(0);
    EXPECT_EQ(VirtualAlloc(r.address, r.size, r.type, r.protect), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  void* p = VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(VirtualFree(p, 4096, MEM_RELEASE));  // a size with MEM_RELEASE
  EXPECT_FALSE(VirtualFree(nullptr, 0, MEM_RELEASE));
  EXPECT_TRUE(mapped(p));
  EXPECT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
}

// Threads each map pages and hand them to the next thread, which releases them: the release of
// a live mapping works once, and only once, whichever thread made it.
TEST(VirtualMemory, MappingsReleasedByOtherThreadsGoBackOnce) {
  constexpr int kThreads = 6, kEach = 200;
  constexpr size_t kSize = 69632;
  std::vector<std::vector<unsigned char*>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kEach; ++i) {
        auto* p = static_cast<unsigned char*>(VirtualAlloc(nullptr, kSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        if (p) p[kSize - 1] = static_cast<unsigned char>(t);
        made[t].push_back(p);
      }
    });
  for (auto& th : threads) th.join();
  threads.clear();
  std::vector<int> released(kThreads, 0), refused(kThreads, 0);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (unsigned char* p : made[(t + 1) % kThreads]) {
        released[t] += p && VirtualFree(p, 0, MEM_RELEASE) ? 1 : 0;
        refused[t] += p && !VirtualFree(p, 0, MEM_RELEASE) && GetLastError() == static_cast<DWORD>(ERROR_INVALID_ADDRESS) ? 1 : 0;
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(released[t], kEach);
    EXPECT_EQ(refused[t], kEach);
  }
}

TEST(VirtualMemory, HeapMinLeavesLiveBlocksIntact) {
  std::vector<std::vector<char>> kept;
  for (int i = 0; i < 64; ++i) {
    std::vector<char> block(20000, static_cast<char>(i));
    if (i % 2 == 0) kept.push_back(std::move(block));  // the others are freed between them
  }
  EXPECT_EQ(_heapmin(), 0);
  for (size_t i = 0; i < kept.size(); ++i)
    ASSERT_EQ(kept[i].back(), static_cast<char>(2 * i)) << i;
}

}  // namespace
