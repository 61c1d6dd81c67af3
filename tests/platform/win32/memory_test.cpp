// Pages of their own (VirtualAlloc / VirtualFree) and the heap's unused memory given back
// (_heapmin): what VirtualFree releases is no longer part of the process.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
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
