#pragma once
// The monotonic clock of the radio side, with sleeping: the controller's retry and pacing
// timers, the finder's pause between passes and every time limit around a radio, adapter
// or port operation read it. Tests substitute a clock they move by hand, so the rules in
// seconds are checked without waiting for them.
#include "common/runtime.hpp"
#include "radio/transmission.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>

namespace pelliton {

class RadioClock {
 public:
  virtual ~RadioClock() = default;
  virtual MonoTime now() const = 0;
  // Completes once now() has reached the deadline; at once when it already has. Honours
  // cancellation of the awaiting task (it then throws, as any cancelled operation does).
  virtual awaitable<void> sleep_until(MonoTime deadline) = 0;
};

using RadioClockRef = std::shared_ptr<RadioClock>;

// std::chrono::steady_clock with Asio timers.
RadioClockRef make_steady_radio_clock();

// The clock as the frame transmission reads it.
inline MonoClock mono_clock_of(RadioClockRef clock) {
  return [c = std::move(clock)] { return c->now(); };
}

// Races `op` against the clock's deadline. Await the result and read it with
// deadline_result. Not a coroutine: g++ 12 warns falsely about coroutine frames that take
// an awaitable as a parameter.
template <typename T>
auto until_deadline(RadioClockRef clock, MonoTime deadline, awaitable<T> op, asio::any_io_executor ex) {
  using asio::experimental::deferred;
  return asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), deferred),
                                                 asio::co_spawn(ex, clock->sleep_until(deadline), deferred))
      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
}

// The operation's result, or nothing when the deadline came first (the operation was then
// cancelled and abandoned where it stood). An exception of the operation passes through,
// and so does a cancellation of the awaiting task.
template <typename T>
std::optional<T> deadline_result(std::tuple<std::array<std::size_t, 2>, std::exception_ptr, T, std::exception_ptr> raced) {
  auto& [order, op_error, op_result, sleep_error] = raced;
  // An operation that finished counts, even when the deadline came at the same time.
  if (!op_error) return std::optional<T>(std::move(op_result));
  if (order[0] == 0) std::rethrow_exception(op_error);
  if (sleep_error) std::rethrow_exception(sleep_error);
  return std::nullopt;
}

}  // namespace pelliton
