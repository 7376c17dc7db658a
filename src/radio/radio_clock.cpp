/*
 * Implements the radio clock over std::chrono::steady_clock: now reads the steady time, and
 * sleep_until waits on an Asio steady timer on the caller's executor.
 */
#include "radio/radio_clock.hpp"

namespace pelliton {

namespace {

class SteadyRadioClock final : public RadioClock {
 public:
  MonoTime now() const override { return steady_now(); }

  awaitable<void> sleep_until(MonoTime deadline) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

RadioClockRef make_steady_radio_clock() { return std::make_shared<SteadyRadioClock>(); }

}  // namespace pelliton
