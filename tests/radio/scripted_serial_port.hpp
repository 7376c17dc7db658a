#pragma once
// A serial port whose writes and flush are scripted and recorded, for the send path.
#include "platform/serial_port.hpp"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace pelliton::test {

struct ScriptedPortState {
  std::mutex m;
  std::vector<uint8_t> written;
  size_t write_calls = 0;
  size_t flushes = 0;
  size_t max_chunk = SIZE_MAX;           // bytes one write call takes at most
  std::error_code write_error;           // every write fails with it when set
  bool write_nothing = false;            // write calls take no bytes, without an error
  bool write_throws = false;             // a write call throws (a job that stops mid-write)
  std::error_code flush_error;
  bool destroyed = false;
  std::function<void()> on_write;        // runs at the start of each write call, unlocked
  std::function<void()> on_destroy;
};

class ScriptedSerialPort : public SerialPort {
 public:
  explicit ScriptedSerialPort(std::shared_ptr<ScriptedPortState> st, std::string name = "/dev/rfcomm0")
      : st_(std::move(st)), name_(std::move(name)) {}
  ~ScriptedSerialPort() override {
    std::function<void()> hook;
    {
      std::lock_guard lk(st_->m);
      st_->destroyed = true;
      hook = st_->on_destroy;
    }
    if (hook) hook();
  }

  const std::string& name() const override { return name_; }
  std::unique_ptr<SerialPort> try_clone(std::error_code& ec) override {
    ec = std::make_error_code(std::errc::not_supported);
    return nullptr;
  }
  SerialIo read(std::span<uint8_t>) override { return {0, std::make_error_code(std::errc::timed_out)}; }
  SerialIo write(std::span<const uint8_t> data) override {
    std::function<void()> hook;
    {
      std::lock_guard lk(st_->m);
      hook = st_->on_write;
    }
    if (hook) hook();
    std::lock_guard lk(st_->m);
    ++st_->write_calls;
    if (st_->write_throws) throw std::runtime_error("port gone");
    if (st_->write_error) return {0, st_->write_error};
    if (st_->write_nothing) return {0, {}};
    const size_t n = std::min(data.size(), st_->max_chunk);
    st_->written.insert(st_->written.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    return {n, {}};
  }
  std::error_code flush() override {
    std::lock_guard lk(st_->m);
    ++st_->flushes;
    return st_->flush_error;
  }

 private:
  std::shared_ptr<ScriptedPortState> st_;
  std::string name_;
};

}  // namespace pelliton::test
