// The pools' shared pieces on their own: the link table (what two removers of one link get, what
// an insert over a record does, a copy that leaves the table's own state behind) and the engine's
// singleton (one object however many threads ask first).
#include "ustd/pool_detail.h"
#include "ustd/singleton.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <thread>
#include <vector>

namespace detail = ustd::net::iocp::detail;

namespace {

struct Link {
  uint32_t id = 0;
  int value = 0;
};

// A record with state only the table holds, as a pool keeps a link's receive order.
struct Entry : Link {
  std::vector<int> extra;
};

Entry entry(uint32_t id, int value, std::vector<int> extra = {}) {
  Entry e;
  e.id = id;
  e.value = value;
  e.extra = std::move(extra);
  return e;
}

TEST(LinkTableTest, EachRecordIsTakenByExactlyOneOfConcurrentRemovers) {
  constexpr uint32_t kLinks = 2000;
  constexpr int kThreads = 4;
  detail::LinkTable<Entry> table;
  for (uint32_t id = 1; id <= kLinks; ++id) table.insert(id, entry(id, static_cast<int>(id)));
  ASSERT_EQ(table.size(), kLinks);

  std::vector<std::atomic<int>> taken(kLinks + 1);
  std::atomic<int> wrong_record{0};
  std::latch start(kThreads);
  std::vector<std::thread> removers;
  for (int t = 0; t < kThreads; ++t) {
    removers.emplace_back([&] {
      start.arrive_and_wait();
      for (uint32_t id = 1; id <= kLinks; ++id) {
        table.take(id, [&](Entry& e) {
          if (e.id != id || e.value != static_cast<int>(id)) ++wrong_record;
          ++taken[id];
        });
      }
    });
  }
  for (auto& r : removers) r.join();

  for (uint32_t id = 1; id <= kLinks; ++id) EXPECT_EQ(taken[id].load(), 1) << "link " << id;
  EXPECT_EQ(wrong_record.load(), 0);
  EXPECT_EQ(table.size(), 0u);
  bool ran = false;
  EXPECT_FALSE(table.take(1, [&](Entry&) { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(LinkTableTest, InsertKeepsTheRecordThereAndFindCopiesOnlyTheLinkPart) {
  detail::LinkTable<Entry> table;
  table.insert(5, entry(5, 1, {7, 8}));
  table.insert(5, entry(5, 2));  // a second insert under the same id changes nothing
  table.insert(12, entry(12, 3));

  Link link;
  ASSERT_TRUE(table.find(5, link));
  EXPECT_EQ(link.value, 1);
  Entry full;
  ASSERT_TRUE(table.find(5, full));
  EXPECT_EQ(full.extra, (std::vector<int>{7, 8}));

  Link untouched{99, 99};
  EXPECT_FALSE(table.find(6, untouched));
  EXPECT_EQ(untouched.value, 99);
  EXPECT_FALSE(table.with(6, [](Entry&) { ADD_FAILURE() << "ran for an unknown id"; }));
  EXPECT_TRUE(table.contains(12));
  EXPECT_FALSE(table.contains(6));

  ASSERT_TRUE(table.with(5, [](Entry& e) { e.value = 4; e.extra.push_back(9); }));
  ASSERT_TRUE(table.find(5, full));
  EXPECT_EQ(full.value, 4);
  EXPECT_EQ(full.extra, (std::vector<int>{7, 8, 9}));

  std::vector<std::pair<uint32_t, int>> all;
  table.take_all([&](uint32_t id, Entry& e) { all.emplace_back(id, e.value); });
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::pair<uint32_t, int>>{{5, 4}, {12, 3}}));
  EXPECT_EQ(table.size(), 0u);
}

struct Counted {
  static inline std::atomic<int> made{0};
  Counted() { ++made; }
};

TEST(SingletonTest, FirstUseFromManyThreadsMakesOneObjectAndDestroyEndsIt) {
  using Single = detail::Singleton<Counted>;
  ASSERT_FALSE(Single::exists());
  constexpr int kThreads = 8;
  std::vector<Counted*> seen(kThreads, nullptr);
  std::latch start(kThreads);
  std::vector<std::thread> users;
  for (int t = 0; t < kThreads; ++t) {
    users.emplace_back([&, t] {
      start.arrive_and_wait();
      seen[t] = &Single::instance();
    });
  }
  for (auto& u : users) u.join();

  EXPECT_EQ(Counted::made.load(), 1);
  for (Counted* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_TRUE(Single::exists());
  EXPECT_EQ(Single::current(), seen[0]);

  Single::destroy();
  EXPECT_FALSE(Single::exists());
  EXPECT_EQ(Single::current(), nullptr);
  Single::instance();  // a later use makes a new object
  EXPECT_EQ(Counted::made.load(), 2);
  Single::destroy();
}

}  // namespace
