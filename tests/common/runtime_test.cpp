/*
 * Exercises Runtime's two executors. spawn starts a coroutine on the worker executor and returns a
 * JoinHandle: join gives the result, or an empty optional when the task threw or was cancelled,
 * and cancel stops the task, while merely dropping the handle does not. run_blocking moves a
 * callable onto the blocking executor and resumes the caller with its result, or an empty optional
 * if it threw. The cancellation tests pin down the hand-over: a job once handed over runs to its
 * end and its task waits for it, while a task cancelled earlier hands nothing over.
 */
#include "common/runtime.hpp"
#include "support/run_sync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace pelliton {
namespace {

using namespace std::chrono_literals;

using test::run_sync;

TEST(Runtime, BlockingJobRunsOffTheWorkersAndReportsFailure) {
  Runtime rt(2, 2);
  auto caller = std::this_thread::get_id();
  auto out = run_sync(rt, [&]() -> awaitable<std::pair<std::optional<int>, std::optional<int>>> {
    auto ok = co_await run_blocking(rt.blocking_executor(), [&] {
      // The job must run on a thread other than the test's own.
      EXPECT_NE(std::this_thread::get_id(), caller);
      return 7;
    });
    auto bad = co_await run_blocking(rt.blocking_executor(), []() -> int { throw std::runtime_error("x"); });
    co_return std::pair{ok, bad};
  }());
  EXPECT_EQ(out.first, 7);
  EXPECT_EQ(out.second, std::nullopt);
}

TEST(Runtime, BlockingJobOwnsWhatItCaptures) {
  // Captures that own heap memory: a job that is destroyed twice or read after it is
  // freed shows up here (and under ASan).
  Runtime rt(2, 2);
  std::string text(100, 'a');
  std::vector<std::string> list{std::string(50, 'b'), std::string(60, 'c')};
  auto out = run_sync(rt, [&]() -> awaitable<std::optional<size_t>> {
    // Each capture owns heap memory; the sum is 100 + 2 + 60 + 1 = 163, which comes out right only
    // if the job is read once, intact.
    auto job = [text = std::move(text), list = std::move(list), keep = std::make_shared<int>(1)] {
      return text.size() + list.size() + list[1].size() + static_cast<size_t>(*keep);
    };
    co_return co_await run_blocking(rt.blocking_executor(), std::move(job));
  }());
  EXPECT_EQ(out, 163u);
}

TEST(Runtime, JoinGivesResultOrNothingForAbnormalEnd) {
  Runtime rt(2, 1);
  auto good = spawn(rt.executor(), []() -> awaitable<int> { co_return 5; }());
  auto bad = spawn(rt.executor(), []() -> awaitable<int> {
    throw std::runtime_error("boom");
    // The co_return makes the lambda a coroutine; the throw before it ends the task abnormally.
    co_return 0;
  }());
  auto v = spawn(rt.executor(), []() -> awaitable<void> { co_return; }());
  auto results = run_sync(rt, [&]() -> awaitable<std::tuple<std::optional<int>, std::optional<int>, std::optional<bool>>> {
    auto a = co_await good.join();
    auto b = co_await bad.join();
    auto c = co_await v.join();
    co_return std::tuple{a, b, c};
  }());
  EXPECT_EQ(std::get<0>(results), 5);
  EXPECT_EQ(std::get<1>(results), std::nullopt);
  // A void task that ends normally joins as true.
  EXPECT_EQ(std::get<2>(results), true);
}

TEST(Runtime, CancelEndsAWaitingTask) {
  Runtime rt(2, 1);
  std::atomic<bool> reached_end{false};
  // Coroutine lambdas get what they use as parameters: a capture would live in the closure,
  // a temporary gone before the task runs.
  auto h = spawn(rt.executor(), [](std::atomic<bool>* reached) -> awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 60s);
    co_await t.async_wait(asio::use_awaitable);
    *reached = true;
  }(&reached_end));
  // 20 ms lets the task reach its 60 s wait, so the cancel hits a real suspension.
  std::this_thread::sleep_for(20ms);
  h.cancel();
  auto r = run_sync(rt, [&]() -> awaitable<std::optional<bool>> { co_return co_await h.join(); }());
  EXPECT_EQ(r, std::nullopt);
  EXPECT_FALSE(reached_end);
}

// A named coroutine rather than a lambda: g++ 12 lets a lambda coroutine's by-value class
// parameter refer to the caller's copy, which is gone once the statement ends.
awaitable<void> set_after(std::chrono::milliseconds delay, std::shared_ptr<std::promise<void>> done) {
  asio::steady_timer t(co_await asio::this_coro::executor, delay);
  co_await t.async_wait(asio::use_awaitable);
  done->set_value();
}

TEST(Runtime, LettingAHandleGoDoesNotCancel) {
  Runtime rt(2, 1);
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  {
    // h is destroyed at the end of this block while the 10 ms timer is pending; the promise still
    // being set shows the task outlived its handle.
    auto h = spawn(rt.executor(), set_after(10ms, done));
  }
  EXPECT_EQ(fut.wait_for(5s), std::future_status::ready);
}

// A blocking job that waits until the test lets it go.
struct Gate {
  // The job counts started down once it runs, blocks on release until the test counts it down, and
  // sets finished only after that.
  std::latch started{1};
  std::latch release{1};
  std::atomic<bool> finished{false};
};

awaitable<int> wait_on_gate(asio::any_io_executor pool, std::shared_ptr<Gate> gate, bool throw_if_cancelled,
                            std::shared_ptr<std::atomic<bool>> resumed) {
  // With throw_if_cancelled on, the cancellation pending when run_blocking completes makes the
  // co_await throw, so resumed stays false and the join is empty; with it off the task resumes and
  // returns 7.
  co_await asio::this_coro::throw_if_cancelled(throw_if_cancelled);
  auto job = [gate] {
    gate->started.count_down();
    gate->release.wait();
    gate->finished = true;
    return 7;
  };
  const auto out = co_await run_blocking(pool, std::move(job));
  *resumed = true;
  co_return out.value_or(-1);
}

TEST(Runtime, CancelInsideRunBlockingLetsTheJobFinishThenEndsTheTask) {
  struct Case {
    bool throw_if_cancelled;
    std::optional<int> joined;
  } cases[] = {{true, std::nullopt}, {false, 7}};
  for (const auto& c : cases) {
    Runtime rt(2, 1);
    auto gate = std::make_shared<Gate>();
    auto resumed = std::make_shared<std::atomic<bool>>(false);
    auto h = spawn(rt.executor(), wait_on_gate(rt.blocking_executor(), gate, c.throw_if_cancelled, resumed));
    gate->started.wait();
    h.cancel();
    // The join starts while the job is still blocked on the gate, so the 100 ms timeout shows the
    // cancelled task is still waiting for its job.
    auto joined = asio::co_spawn(rt.executor(), h.join(), asio::use_future);
    // The task waits for its job, however long it takes.
    EXPECT_EQ(joined.wait_for(100ms), std::future_status::timeout);
    gate->release.count_down();
    EXPECT_EQ(joined.get(), c.joined);
    EXPECT_TRUE(gate->finished);
    EXPECT_EQ(resumed->load(), !c.throw_if_cancelled);
  }
}

awaitable<void> count_in_blocking_job(asio::any_io_executor pool, std::shared_ptr<std::latch> reached,
                                      std::shared_ptr<std::atomic<int>> ran) {
  auto job = [ran] { ++*ran; };
  // Nothing suspends between the count-down and the hand-over: a cancellation posted to the
  // task's strand after the count-down finds the job handed over.
  reached->count_down();
  co_await run_blocking(pool, std::move(job));
}

TEST(Runtime, EveryJobHandedOverRunsThoughItsTaskIsCancelledBeforeItStarts) {
  constexpr int kTasks = 200;
  Runtime rt(4, 1);
  auto busy = std::make_shared<Gate>();
  // Occupies the blocking pool so every handed-over job is still queued when its task is
  // cancelled.
  asio::post(rt.blocking_executor(), [busy] { busy->release.wait(); });  // the pool's one thread is taken
  auto reached = std::make_shared<std::latch>(kTasks);
  auto ran = std::make_shared<std::atomic<int>>(0);
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < kTasks; ++i) tasks.push_back(spawn(rt.executor(), count_in_blocking_job(rt.blocking_executor(), reached, ran)));
  // Returns once all 200 tasks have counted down, so each has reached its hand-over.
  reached->wait();
  for (auto& t : tasks) t.cancel();
  busy->release.count_down();
  int cancelled = 0;
  // All 200 jobs ran although all 200 tasks end as cancelled: cancellation never drops a job
  // already handed over.
  for (auto& t : tasks) cancelled += !run_sync(rt, t.join()).has_value();
  EXPECT_EQ(ran->load(), kTasks);
  EXPECT_EQ(cancelled, kTasks);
}

awaitable<int> sleep_then_wait_on_gate(asio::any_io_executor pool, std::shared_ptr<Gate> gate,
                                       std::shared_ptr<std::atomic<bool>> resumed) {
  asio::steady_timer t(co_await asio::this_coro::executor, 60s);
  // use_nothrow keeps the cancelled wait from throwing, so the coroutine goes on into wait_on_gate
  // already cancelled.
  co_await t.async_wait(use_nothrow);  // ends early, cancelled
  co_return co_await wait_on_gate(pool, gate, true, resumed);
}

TEST(Runtime, ATaskCancelledBeforeRunBlockingHandsNoJobOver) {
  Runtime rt(2, 1);
  auto gate = std::make_shared<Gate>();
  auto resumed = std::make_shared<std::atomic<bool>>(false);
  auto h = spawn(rt.executor(), sleep_then_wait_on_gate(rt.blocking_executor(), gate, resumed));
  std::this_thread::sleep_for(20ms);
  h.cancel();
  EXPECT_EQ(run_sync(rt, h.join()), std::nullopt);
  // finished still false shows the job never started; had it been handed over, it would still be
  // blocked on the unreleased gate.
  EXPECT_FALSE(gate->finished);
  EXPECT_FALSE(resumed->load());
}

}  // namespace
}  // namespace pelliton
