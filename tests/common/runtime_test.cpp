#include "common/runtime.hpp"
#include "support/run_sync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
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
    auto h = spawn(rt.executor(), set_after(10ms, done));
  }
  EXPECT_EQ(fut.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace pelliton
