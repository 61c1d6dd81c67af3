// FormatString allocates no more than the output it keeps, however long the whole output would
// be. This program counts the largest single allocation through its own global operator new.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include "base/string_util.h"

namespace {

std::atomic<bool> g_tracking{false};
std::atomic<size_t> g_largest{0};

void* Allocate(size_t size) {
  if (g_tracking.load()) {
    size_t seen = g_largest.load();
    while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
    }
  }
  return std::malloc(size ? size : 1);
}

}  // namespace

void* operator new(size_t size) {
  void* p = Allocate(size);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
// GCC takes these frees for frees of memory from the standard operator new, which these
// replace: here new allocates with malloc, so delete frees with free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

constexpr size_t kLimit = 64512;

TEST(FormatStringAllocation, LongArgumentAndWideFieldAllocateOnlyTheLimit) {
  const std::string long_text(3000000, 'x');
  struct Row {
    const char* name;
    std::function<std::string()> format;
    std::string expected;
  } rows[] = {
      {"a 3 MB argument", [&] { return FormatString("<%s>", long_text.c_str()); },
       "<" + long_text.substr(0, kLimit - 1)},
      {"a field 3 MB wide", [] { return FormatString("%3000000d", 7); }, std::string(kLimit, ' ')},
      {"just the limit", [&] { return FormatString("%s", long_text.substr(0, kLimit).c_str()); },
       long_text.substr(0, kLimit)},
  };
  for (const Row& row : rows) {
    g_largest = 0;
    g_tracking = true;
    std::string out = row.format();
    g_tracking = false;
    EXPECT_EQ(out, row.expected) << row.name;
    EXPECT_LE(g_largest.load(), kLimit + 1024) << row.name;
  }
}

TEST(FormatStringAllocation, WideFormatAllocatesOnlyTheLimit) {
  const std::wstring long_text(1000000, L'y');
  g_largest = 0;
  g_tracking = true;
  std::wstring out = FormatWString(L"%ls", long_text.c_str());
  g_tracking = false;
  EXPECT_EQ(out, long_text.substr(0, kLimit));
  EXPECT_LE(g_largest.load(), (kLimit + 1024) * sizeof(wchar_t));
}

}  // namespace
