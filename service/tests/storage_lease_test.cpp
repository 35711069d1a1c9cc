// The connection's lease: callers served in arrival order, close releasing the waiters, and a
// lease's context stopping its statement.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "storage/store.h"
#include "storage_store_fixture.h"

using namespace tovana;
using namespace tovana::storage;
using namespace tovana::testing;  // the store fixture's helpers

namespace {

TEST(Store, LeaseIsFirstComeFirstServedAndCloseReleasesWaiters) {
  TempDir dir;
  StorePtr s = mustOpen(dir.file("ws.db"), keyOf(6));
  ASSERT_TRUE(s);
  auto ctx = Context::background();

  auto holder = s->lease(ctx);
  ASSERT_TRUE(holder.ok());
  std::vector<int> order;
  std::mutex orderMu;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++) {
    threads.emplace_back([&, i] {
      auto l = s->lease(ctx);
      ASSERT_TRUE(l.ok());
      std::lock_guard<std::mutex> g(orderMu);
      order.push_back(i);
    });
    waitUntil([&] { return s->waitingForLease() == static_cast<size_t>(i + 1); });
  }
  // A waiter whose context ends leaves the queue at once without holding up the others.
  auto quitter = ctx.withCancel();
  std::thread leaving([&] { EXPECT_TRUE(s->lease(quitter).error().is(errCanceled)); });
  waitUntil([&] { return s->waitingForLease() == 5; });
  quitter.cancel();
  leaving.join();
  EXPECT_EQ(s->waitingForLease(), 4u);

  { auto done = std::move(*holder); }
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));

  // Close waits for the holder; a caller still waiting then fails as closed.
  auto held = s->lease(ctx);
  ASSERT_TRUE(held.ok());
  Status waiterResult;
  std::thread waiter([&] {
    auto l = s->lease(ctx);
    waiterResult = l.ok() ? Status() : Status(l.error());
  });
  waitUntil([&] { return s->waitingForLease() == 1; });
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    EXPECT_TRUE(s->Close().ok());
    closed = true;
  });
  waiter.join();
  EXPECT_TRUE(!waiterResult.ok() && waiterResult.error().is(errDatabaseClosed));
  EXPECT_FALSE(closed.load());
  { auto done = std::move(*held); }
  closer.join();
  EXPECT_TRUE(closed.load());
}

TEST(Store, ContextDeadlineInterruptsARunningStatement) {
  TempDir dir;
  StorePtr s = mustOpen(dir.file("ws.db"), keyOf(8));
  ASSERT_TRUE(s);
  auto ctx = Context::background().withTimeout(std::chrono::milliseconds(50));
  auto r = s->withConn(ctx, [](Conn& c) {
    return c.queryInt("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n");
  });
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(errSqlInterrupted));
  // The connection serves the next caller normally.
  EXPECT_TRUE(s->SQLiteVersion(Context::background()).ok());
}

}  // namespace
