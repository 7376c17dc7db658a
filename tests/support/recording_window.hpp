#pragma once
// A page window that records the scripts handed to it, in order.
#include "platform/page_window.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace pelliton::test {

class RecordingWindow : public PageWindow {
 public:
  explicit RecordingWindow(std::string label = "main") : label_(std::move(label)) {}

  const std::string& label() const override { return label_; }

  void eval(std::string script) override {
    {
      std::lock_guard lk(m_);
      scripts_.push_back(std::move(script));
    }
    cv_.notify_all();
  }

  std::vector<std::string> scripts() const {
    std::lock_guard lk(m_);
    return scripts_;
  }

  // Hands over what has arrived so far and starts a new record.
  std::vector<std::string> take() {
    std::lock_guard lk(m_);
    return std::exchange(scripts_, {});
  }

  // Waits until at least n scripts have arrived; returns what has arrived by then.
  std::vector<std::string> wait_for(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lk(m_);
    cv_.wait_for(lk, limit, [&] { return scripts_.size() >= n; });
    return scripts_;
  }

 private:
  std::string label_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<std::string> scripts_;
};

}  // namespace pelliton::test
