/*
 * Tests the channel made by make_unbounded_channel. Copyable Senders push values from any thread
 * with send, which returns nothing on success and hands the value back once the receiver is gone.
 * A single movable Receiver takes values with try_receive, the awaitable receive or async_receive,
 * and receive yields an empty optional once every real sender is gone and the queue is drained.
 * Default-made or moved-from senders and receivers act as a closed channel, and on_close runs its
 * callback when the receiver is let go, at once for an empty one.
 */
#include "common/unbounded_channel.hpp"
#include "common/runtime.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace pelliton {
namespace {

using namespace std::chrono_literals;

TEST(UnboundedChannel, DeliversInOrderThenClosesWhenLastSenderGoes) {
  Runtime rt(2, 1);
  auto [tx, rx] = make_unbounded_channel<int>();
  // tx2 keeps the channel open after the producer's copy dies with the thread's closure.
  auto tx2 = tx;
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 1000; ++i) EXPECT_FALSE(tx.send(i).has_value());
  });
  producer.join();
  EXPECT_FALSE(tx2.send(1000).has_value());
  tx2.reset();  // last sender: the receiver still gets everything queued, then the end
  // The by-reference capture is used only because get() ends this same full expression, so the
  // lambda temporary outlives the coroutine; the loop stops at the empty optional that follows all
  // 1001 values.
  auto got = asio::co_spawn(rt.executor(), [&rx = rx]() -> awaitable<std::vector<int>> {
    std::vector<int> v;
    while (auto x = co_await rx.receive()) v.push_back(*x);
    co_return v;
  }(), asio::use_future).get();
  ASSERT_EQ(got.size(), 1001u);
  for (int i = 0; i <= 1000; ++i) EXPECT_EQ(got[size_t(i)], i);
}

TEST(UnboundedChannel, WaitingReceiverWakesOnSendFromAnotherThread) {
  Runtime rt(2, 1);
  auto [tx, rx] = make_unbounded_channel<std::string>();
  // The receiver as a parameter: a capture would die with the closure, before the task runs.
  auto fut = asio::co_spawn(rt.executor(), [](Receiver<std::string>* r) -> awaitable<std::optional<std::string>> {
    co_return co_await r->receive();
  }(&rx), asio::use_future);
  // 20 ms lets the receiver park before the send arrives.
  std::this_thread::sleep_for(20ms);
  std::thread([&tx = tx] { tx.send("hello"); }).join();
  EXPECT_EQ(fut.get(), "hello");
}

TEST(UnboundedChannel, SendAfterReceiverGoneHandsValueBack) {
  auto [tx, rx] = make_unbounded_channel<int>();
  { auto gone = std::move(rx); }
  auto back = tx.send(42);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, 42);
}

TEST(UnboundedChannel, ReceiveCanBeCancelledAndChannelStillWorks) {
  Runtime rt(2, 1);
  auto [tx, rx] = make_unbounded_channel<int>();
  asio::cancellation_signal sig;
  auto strand = asio::make_strand(rt.executor());
  std::promise<asio::error_code> p;
  // Starting the receive and emitting the cancellation both through the strand keeps the signal
  // and its slot on one thread at a time.
  asio::post(strand, [&, &rx = rx] {
    rx.async_receive(asio::bind_cancellation_slot(
        sig.slot(), asio::bind_executor(strand, [&](asio::error_code ec, std::optional<int>) { p.set_value(ec); })));
  });
  std::this_thread::sleep_for(10ms);
  asio::post(strand, [&] { sig.emit(asio::cancellation_type::all); });
  EXPECT_EQ(p.get_future().get(), asio::error::operation_aborted);
  // The aborted receive took nothing, so the value sent afterwards reaches the next receive.
  tx.send(7);
  auto v = asio::co_spawn(rt.executor(), [&rx = rx]() -> awaitable<std::optional<int>> {
    co_return co_await rx.receive();
  }(), asio::use_future).get();
  EXPECT_EQ(v, 7);
}

TEST(UnboundedChannel, CopiesOfAnEmptySenderAreEmpty) {
  auto [tx, rx] = make_unbounded_channel<int>();
  Sender<int> made;
  // Copied from tx, then emptied by the move into taken.
  Sender<int> moved_from = tx;
  Sender<int> taken = std::move(moved_from);
  for (const Sender<int>* empty : {&made, &moved_from}) {
    Sender<int> copy = *empty;
    Sender<int> assigned = tx;
    // Assigning an empty sender over a real one leaves it empty too.
    assigned = *empty;
    EXPECT_EQ(copy.send(1), 1);
    EXPECT_EQ(assigned.send(2), 2);
  }
  // The empty ones never counted as senders: the channel closes with the real ones.
  tx.reset();
  // taken is still a real sender, so the send succeeds.
  EXPECT_EQ(taken.send(3), std::nullopt);
  taken.reset();
  Runtime rt(2, 1);
  auto got = asio::co_spawn(rt.executor(), [](Receiver<int>* r) -> awaitable<std::vector<std::optional<int>>> {
    std::vector<std::optional<int>> v;
    v.push_back(co_await r->receive());
    v.push_back(co_await r->receive());
    co_return v;
  }(&rx), asio::use_future).get();
  // The value sent by taken comes first, then the end once taken was the last real sender.
  EXPECT_EQ(got, (std::vector<std::optional<int>>{3, std::nullopt}));
}

TEST(UnboundedChannel, AnEmptyReceiverIsAClosedChannel) {
  auto [tx, rx] = make_unbounded_channel<int>();
  tx.send(1);
  // The move leaves rx empty, while the queued 1 travels with taken.
  Receiver<int> taken = std::move(rx);
  Receiver<int> made;
  Runtime rt(2, 1);
  for (Receiver<int>* empty : {&rx, &made}) {
    EXPECT_EQ(empty->try_receive(), std::nullopt);
    auto v = asio::co_spawn(rt.executor(), [](Receiver<int>* r) -> awaitable<std::optional<int>> {
      co_return co_await r->receive();
    }(empty), asio::use_future).get();
    EXPECT_EQ(v, std::nullopt);
  }
  EXPECT_EQ(taken.try_receive(), 1);
}

TEST(UnboundedChannel, OnCloseRunsOnceTheReceiverIsLetGo) {
  int closed = 0;
  auto count = [&closed] { ++closed; };
  {
    auto [tx, rx] = make_unbounded_channel<int>();
    rx.on_close(count);
    Receiver<int> moved = std::move(rx);  // a move hands it on
    EXPECT_EQ(closed, 0);
    auto [tx2, rx2] = make_unbounded_channel<int>();
    // Assigning over moved drops the first receiver, which runs its callback once.
    moved = std::move(rx2);  // assigned over: the first receiver is gone
    EXPECT_EQ(closed, 1);
    EXPECT_TRUE(tx.send(1)) << "the sender sees the receiver gone";
  }
  // The block's end drops the second channel's receiver, which has no callback, so the count stays
  // 1.
  EXPECT_EQ(closed, 1);
  Receiver<int> empty;
  empty.on_close(count);  // nothing to wait for
  EXPECT_EQ(closed, 2);
}

}  // namespace
}  // namespace pelliton
