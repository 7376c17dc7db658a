/*
 * Exercises AsyncSemaphore on a Runtime. try_acquire hands out permits at once until none remain,
 * while acquire and async_acquire queue coroutine waiters; release, cancellation, consume and
 * close then decide who gets each permit next. A permit tests true while held and goes back to the
 * semaphore when released or destroyed, unless it was consumed. Each test spawns waiters, polls
 * waiting() through eventually until they are queued, then releases or cancels from the test
 * thread and joins through run_sync before checking available() and waiting().
 */
#include "common/async_semaphore.hpp"
#include "support/run_sync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "common/runtime.hpp"

namespace pelliton {
namespace {

using namespace std::chrono_literals;

using test::run_sync;

// Polls until `pred` holds or two seconds pass.
template <typename P>
bool eventually(P pred) {
  // 400 tries 5 ms apart make the two seconds; the call after the loop gives the predicate one
  // more look after the last sleep.
  for (int i = 0; i < 400; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

TEST(AsyncSemaphore, GrantsUpToItsPermitsThenQueues) {
  Runtime rt(2, 1);
  AsyncSemaphore sem(2);
  auto a = sem.try_acquire();
  auto b = sem.try_acquire();
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  EXPECT_FALSE(sem.try_acquire());

  std::promise<void> got;
  // The semaphore and promise are coroutine parameters, not captures, so the references live in
  // the coroutine frame and stay valid after the temporary lambda is gone.
  auto waiter = spawn(rt.executor(), [](AsyncSemaphore& s, std::promise<void>& g) -> awaitable<bool> {
    auto p = co_await s.acquire();
    g.set_value();
    co_return static_cast<bool>(p);
  }(sem, got));
  ASSERT_TRUE(eventually([&] { return sem.waiting() == 1; }));
  // 30 ms without a signal shows the waiter is really parked, not just slow to start.
  EXPECT_EQ(got.get_future().wait_for(30ms), std::future_status::timeout);
  a.release();
  // Releasing a hands its permit straight to the queued waiter, so the join yields true.
  auto r = run_sync(rt, waiter.join());
  EXPECT_EQ(r, true);
  // The waiter dropped its permit on return: one free again, b still held.
  EXPECT_EQ(sem.available(), 1u);
}

TEST(AsyncSemaphore, WaitersAreServedInArrivalOrder) {
  Runtime rt(4, 1);
  AsyncSemaphore sem(1);
  auto held = sem.try_acquire();
  std::mutex m;
  std::vector<int> order;
  std::vector<JoinHandle<void>> tasks;
  // Each task is spawned only after the previous one shows up in waiting(), so spawn order is
  // queue order; the single release then passes along the queue as each task drops its permit on
  // return.
  for (int i = 0; i < 5; ++i) {
    tasks.push_back(spawn(rt.executor(), [](AsyncSemaphore& s, std::mutex& mu, std::vector<int>& out, int n) -> awaitable<void> {
      auto p = co_await s.acquire();
      std::lock_guard lk(mu);
      out.push_back(n);
    }(sem, m, order, i)));
    // Each one queued before the next starts.
    ASSERT_TRUE(eventually([&] { return sem.waiting() == static_cast<size_t>(i + 1); }));
  }
  held.release();
  for (auto& t : tasks) run_sync(rt, t.join());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(sem.available(), 1u);
}

TEST(AsyncSemaphore, CancelledWaiterLeavesTheQueueAndTakesNoPermit) {
  Runtime rt(2, 1);
  AsyncSemaphore sem(1);
  auto held = sem.try_acquire();
  std::atomic<bool> first_got{false};
  auto first = spawn(rt.executor(), [](AsyncSemaphore& s, std::atomic<bool>& flag) -> awaitable<void> {
    auto p = co_await s.acquire();
    flag = true;
  }(sem, first_got));
  ASSERT_TRUE(eventually([&] { return sem.waiting() == 1; }));
  std::promise<void> second_got;
  auto second = spawn(rt.executor(), [](AsyncSemaphore& s, std::promise<void>& g) -> awaitable<void> {
    auto p = co_await s.acquire();
    EXPECT_TRUE(p);
    g.set_value();
  }(sem, second_got));
  ASSERT_TRUE(eventually([&] { return sem.waiting() == 2; }));

  // Cancelling the head of the queue must take it out, so the later release goes straight to the
  // second waiter.
  first.cancel();
  EXPECT_EQ(run_sync(rt, first.join()), std::nullopt);  // ended by the cancellation
  EXPECT_EQ(sem.waiting(), 1u);
  held.release();
  EXPECT_EQ(second_got.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(run_sync(rt, second.join()), true);
  // first_got still false shows the cancelled waiter never resumed holding a permit.
  EXPECT_FALSE(first_got);
  EXPECT_EQ(sem.available(), 1u);
}

TEST(AsyncSemaphore, CancellingAfterTheGrantGivesThePermitBack) {
  Runtime rt(2, 1);
  AsyncSemaphore sem(1);
  // The waiter is cancelled right after the permit was handed to it but maybe before it
  // resumed: either way the permit must come back.
  for (int round = 0; round < 50; ++round) {
    // Each round takes the single permit again so the spawned task has to queue.
    auto held = sem.try_acquire();
    ASSERT_TRUE(held);
    auto t = spawn(rt.executor(), [](AsyncSemaphore& s) -> awaitable<void> {
      auto p = co_await s.acquire();
      asio::steady_timer tm(co_await asio::this_coro::executor, 10s);
      co_await tm.async_wait(asio::use_awaitable);
    }(sem));
    ASSERT_TRUE(eventually([&] { return sem.waiting() == 1; }));
    // The release hands the permit over and the cancel follows at once, racing the waiter's
    // resumption; 50 rounds give both orders a chance. If the waiter already resumed, the cancel
    // ends its 10 s sleep and the permit returns as the coroutine unwinds.
    held.release();
    t.cancel();
    run_sync(rt, t.join());
    ASSERT_TRUE(eventually([&] { return sem.available() == 1; })) << "round " << round;
  }
}

TEST(AsyncSemaphore, ConsumedPermitNeverComesBack) {
  AsyncSemaphore sem(1);
  {
    auto p = sem.try_acquire();
    ASSERT_TRUE(p);
    // consume gives the permit up for good: p tests false afterwards and its destruction at the
    // end of the block returns nothing, so the count stays at 0.
    p.consume();
    EXPECT_FALSE(p);
  }
  EXPECT_EQ(sem.available(), 0u);
  EXPECT_FALSE(sem.try_acquire());
}

TEST(AsyncSemaphore, CloseRefusesWaitingAndLaterAcquires) {
  Runtime rt(2, 1);
  AsyncSemaphore sem(1);
  auto held = sem.try_acquire();
  std::vector<JoinHandle<bool>> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.push_back(spawn(rt.executor(), [](AsyncSemaphore& s) -> awaitable<bool> {
      auto p = co_await s.acquire();
      co_return static_cast<bool>(p);
    }(sem)));
  ASSERT_TRUE(eventually([&] { return sem.waiting() == 3; }));
  // close wakes all three queued waiters, each with an empty permit.
  sem.close();
  for (auto& w : waiters) EXPECT_EQ(run_sync(rt, w.join()), false);
  EXPECT_TRUE(sem.is_closed());
  held.release();  // a permit held across the close stays valid and goes back harmlessly
  // Once closed, neither try_acquire nor either awaiting form grants a permit.
  EXPECT_FALSE(sem.try_acquire());
  auto later = run_sync(rt, [](AsyncSemaphore& s) -> awaitable<bool> { co_return static_cast<bool>(co_await s.acquire()); }(sem));
  EXPECT_FALSE(later);
  auto via_op = run_sync(rt, [](AsyncSemaphore& s) -> awaitable<bool> {
    // With use_nothrow the refusal comes as an empty permit and no error code, not as an
    // exception.
    auto [ec, p] = co_await s.async_acquire(use_nothrow);
    co_return !ec && !p;
  }(sem));
  EXPECT_TRUE(via_op);
}

TEST(AsyncSemaphore, WaiterResumesOnItsOwnStrand) {
  Runtime rt(4, 1);
  AsyncSemaphore sem(1);
  auto held = sem.try_acquire();
  auto strand = asio::make_strand(rt.executor());
  auto fut = asio::co_spawn(
      strand,
      [](AsyncSemaphore& s, asio::strand<asio::any_io_executor> st) -> awaitable<bool> {
        auto p = co_await s.async_acquire(asio::use_awaitable);
        // running_in_this_thread shows the completion was dispatched through the waiter's strand
        // rather than run inline on the thread that released.
        co_return st.running_in_this_thread() && static_cast<bool>(p);
      }(sem, strand),
      asio::use_future);
  ASSERT_TRUE(eventually([&] { return sem.waiting() == 1; }));
  // Released from a plain thread that is not part of the runtime.
  std::thread([&] { held.release(); }).join();
  EXPECT_TRUE(fut.get());
}

TEST(AsyncSemaphore, NeverMoreHoldersThanPermitsUnderContention) {
  Runtime rt(4, 1);
  AsyncSemaphore sem(3);
  std::atomic<int> inside{0}, peak{0}, done{0};
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 200; ++i) {
    tasks.push_back(spawn(rt.executor(), [](AsyncSemaphore& s, std::atomic<int>& in, std::atomic<int>& top,
                                            std::atomic<int>& finished, int n) -> awaitable<void> {
      auto p = co_await s.acquire();
      // Decrements in its destructor so the count drops on every exit, including the exception
      // thrown by a cancelled timer wait.
      struct Inside {  // leaves even when a cancelled sleep throws
        std::atomic<int>& c;
        ~Inside() { --c; }
      } inside_guard{in};
      // Records the most holders seen at once: the compare-exchange loop retries only while this
      // task's count beats the stored peak, and each failed compare_exchange_weak refreshes prev.
      int now = ++in;
      int prev = top.load();
      while (now > prev && !top.compare_exchange_weak(prev, now)) {
      }
      // Every seventh task sleeps 1 ms while holding its permit, so holders overlap and waiters
      // pile up.
      if (n % 7 == 0) {
        asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      ++finished;
    }(sem, inside, peak, done, i)));
  }
  // Cancel a handful while they wait; the rest must all get through.
  for (int i = 1; i < 200; i += 40) tasks[static_cast<size_t>(i)].cancel();
  for (auto& t : tasks) run_sync(rt, t.join());
  EXPECT_LE(peak.load(), 3);
  // 195 is 200 minus the five cancelled tasks; a cancel that lands after a task already finished
  // still lets it count.
  EXPECT_GE(done.load(), 195);
  // All three permits back and an empty queue show that no cancelled waiter kept a permit or a
  // queue slot.
  EXPECT_EQ(sem.available(), 3u);
  EXPECT_EQ(sem.waiting(), 0u);
}

}  // namespace
}  // namespace pelliton
