#pragma once
// A radio clock that moves only when the test moves it. Sleepers wake when the time reaches
// their deadline; the test can see which deadlines are being slept towards, so it knows
// that a timer is armed before it moves the time.
#include "common/unbounded_channel.hpp"
#include "radio/radio_clock.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <vector>

namespace pelliton::test {

class ManualClock final : public RadioClock {
 public:
  explicit ManualClock(MonoTime start = MonoTime(std::chrono::hours(1))) : now_(start) {}

  MonoTime now() const override {
    std::lock_guard lk(m_);
    return now_;
  }

  awaitable<void> sleep_until(MonoTime deadline) override {
    auto [tx, rx] = make_unbounded_channel<bool>();
    uint64_t id;
    {
      std::lock_guard lk(m_);
      if (closed_) throw std::system_error(asio::error::operation_aborted);
      if (now_ >= deadline) co_return;
      id = ++next_id_;
      sleepers_.push_back({id, deadline, std::move(tx)});
    }
    cv_.notify_all();
    // A cancelled sleep leaves the list with its frame.
    Leave leave{this, id};
    auto woke = co_await rx.receive();
    if (!woke) throw std::system_error(asio::error::operation_aborted);
  }

  // Ends every sleep now and later as cancelled. A sleeper waits on a channel that the
  // runtime doesn't own, so a task still asleep when the test ends (a finder the controller
  // let go of) would otherwise never be destroyed.
  void close() {
    std::vector<Sleeper> gone;
    {
      std::lock_guard lk(m_);
      closed_ = true;
      gone.swap(sleepers_);
    }
  }

  void advance(std::chrono::nanoseconds d) { set(now() + d); }

  void set(MonoTime t) {
    std::vector<Sender<bool>> wake;
    {
      std::lock_guard lk(m_);
      now_ = t;
      for (auto it = sleepers_.begin(); it != sleepers_.end();) {
        if (it->deadline <= now_) {
          wake.push_back(std::move(it->wake));
          it = sleepers_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& w : wake) (void)w.send(true);
  }

  // The deadlines slept towards now, earliest first.
  std::vector<MonoTime> sleeping() const {
    std::lock_guard lk(m_);
    std::vector<MonoTime> out;
    for (auto& s : sleepers_) out.push_back(s.deadline);
    std::sort(out.begin(), out.end());
    return out;
  }

  // Waits (in real time, bounded) until someone sleeps towards `deadline`.
  bool wait_for_sleeper(MonoTime deadline, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, limit, [&] {
      return std::any_of(sleepers_.begin(), sleepers_.end(), [&](const Sleeper& s) { return s.deadline == deadline; });
    });
  }

 private:
  struct Sleeper {
    uint64_t id;
    MonoTime deadline;
    Sender<bool> wake;
  };
  struct Leave {
    ManualClock* clock;
    uint64_t id;
    ~Leave() {
      std::lock_guard lk(clock->m_);
      std::erase_if(clock->sleepers_, [&](const Sleeper& s) { return s.id == id; });
    }
  };

  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  MonoTime now_;
  uint64_t next_id_ = 0;
  bool closed_ = false;
  std::vector<Sleeper> sleepers_;
};

}  // namespace pelliton::test
