// The pools' shared pieces on their own: the link table (what two removers of one link get, what
// an insert over a record does, a copy that leaves the table's own state behind, a shard that
// grows) and the engine's singleton (one object however many threads ask first).
#include "ustd/pool_detail.h"
#include "ustd/singleton.h"

#include "test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <random>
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

// A shard that grows makes its bigger buckets outside its lock and moves its records over a
// few at a time: while an insert is held in the middle of a growth, the shard's records are
// read, changed, removed and added by another thread, and afterwards every record is there.
TEST(LinkTableTest, AGrowingShardKeepsServingItsRecords) {
  using Table = detail::LinkTable<Entry>;
  const uint32_t shards = Table::kShards;
  auto same_shard = [shards](uint32_t n) { return 1 + n * shards; };
  Table table;
  testutil::Gate gate;  // holds the first growth only
  detail::set_table_growth_hook([&gate] { gate.hold(); });
  std::atomic<uint32_t> inserted{0};
  std::thread grower([&] {
    for (uint32_t n = 0; !gate.entered() && n < 100000; ++n) {
      table.insert(same_shard(n), entry(same_shard(n), static_cast<int>(n)));
      inserted = n + 1;
    }
  });
  ASSERT_TRUE(gate.wait_entered());
  const uint32_t before = inserted.load();  // the insert held is the next one
  ASSERT_GE(before, 3u);
  bool served;
  {
    testutil::Worker user([&] {
      EXPECT_TRUE(table.with(same_shard(0), [](Entry& e) { e.value = -1; }));
      Link link;
      EXPECT_TRUE(table.find(same_shard(1), link));
      EXPECT_EQ(link.value, 1);
      EXPECT_TRUE(table.take(same_shard(2), [](Entry&) {}));
      table.insert(same_shard(before + 1000), entry(same_shard(before + 1000), 7));  // grows it itself
    });
    served = user.done();
    gate.release();
  }
  grower.join();
  detail::set_table_growth_hook(nullptr);
  EXPECT_TRUE(served) << "a shard's records waited for its growth";

  const uint32_t total = inserted.load();
  EXPECT_EQ(total, before + 1);
  EXPECT_EQ(table.size(), static_cast<size_t>(total));  // one taken, one added
  for (uint32_t n = 0; n < total; ++n) {
    Link link;
    EXPECT_EQ(table.find(same_shard(n), link), n != 2) << n;
    if (n > 2) {
      EXPECT_EQ(link.value, static_cast<int>(n));
    }
  }
  Link link;
  ASSERT_TRUE(table.find(same_shard(0), link));
  EXPECT_EQ(link.value, -1);
  ASSERT_TRUE(table.find(same_shard(before + 1000), link));
  EXPECT_EQ(link.value, 7);
}

// Records inserted by several threads at once, through many growths of every shard, are each
// found from the moment their insert returns, while other threads look them up and remove them.
TEST(LinkTableTest, RecordsStayFoundThroughGrowthsUnderConcurrentUse) {
  constexpr uint32_t kPerThread = 3000;
  constexpr int kInserters = 3;
  detail::LinkTable<Entry> table;
  std::atomic<uint32_t> done_upto[kInserters] = {};
  std::atomic<bool> stop{false};
  std::atomic<int> missing{0};
  auto id_of = [](int thread, uint32_t n) { return n * kInserters + static_cast<uint32_t>(thread) + 1; };
  std::vector<std::thread> threads;
  for (int t = 0; t < kInserters; ++t) {
    threads.emplace_back([&, t] {
      for (uint32_t n = 0; n < kPerThread; ++n) {
        table.insert(id_of(t, n), entry(id_of(t, n), static_cast<int>(n)));
        done_upto[t] = n + 1;
      }
    });
  }
  // A reader checks what the inserters have finished; the odd records of thread 0 are taken
  // once inserted, by a remover that then checks they stay gone.
  threads.emplace_back([&] {
    std::mt19937 rng(5);
    while (!stop) {
      int t = static_cast<int>(rng() % kInserters);
      uint32_t upto = done_upto[t].load();
      if (upto == 0) continue;
      uint32_t n = rng() % upto;
      if (t == 0 && n % 2 == 1) continue;
      Link link;
      if (!table.find(id_of(t, n), link) || link.value != static_cast<int>(n)) ++missing;
    }
  });
  std::thread remover([&] {
    for (uint32_t n = 1; n < kPerThread; n += 2) {
      while (done_upto[0].load() <= n) std::this_thread::yield();
      if (!table.take(id_of(0, n), [](Entry&) {})) ++missing;
      if (table.contains(id_of(0, n))) ++missing;
    }
  });
  for (int t = 0; t < kInserters; ++t) threads[t].join();
  remover.join();
  stop = true;
  threads.back().join();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(table.size(), static_cast<size_t>(kInserters * kPerThread - kPerThread / 2));
  for (int t = 0; t < kInserters; ++t)
    for (uint32_t n = 0; n < kPerThread; ++n)
      EXPECT_EQ(table.contains(id_of(t, n)), t != 0 || n % 2 == 0) << t << " " << n;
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
