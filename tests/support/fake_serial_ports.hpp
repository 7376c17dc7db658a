#pragma once
// An in-memory serial-port facility for tests: a scripted port list, opens that succeed or
// fail by name, and open ports whose reads time out (after a short real pause, as a real
// port's time limit would) until the test makes them fail. Every list and open is logged.
#include "platform/serial_port.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace pelliton::test {

class FakeSerialPorts : public SerialPorts {
 public:
  struct Shared {
    std::mutex m;
    std::vector<std::string> log;
    std::vector<uint8_t> written;
    std::set<std::string> failing_reads;  // ports whose reads fail with an I/O error
    int open_handles = 0;
  };

  void set_ports(std::vector<SerialPortInfo> ports) {
    std::lock_guard lk(st_->m);
    ports_ = std::move(ports);
  }
  void fail_listing(bool fail) {
    std::lock_guard lk(st_->m);
    fail_listing_ = fail;
  }
  // Ports that open; every other name fails with "no such device".
  void set_openable(std::set<std::string> names) {
    std::lock_guard lk(st_->m);
    openable_ = std::move(names);
  }
  // Runs inside the open job before it decides, on the blocking pool.
  void on_open(std::function<void(const std::string&)> hook) {
    std::lock_guard lk(st_->m);
    on_open_ = std::move(hook);
  }
  void fail_reads(const std::string& name) {
    std::lock_guard lk(st_->m);
    st_->failing_reads.insert(name);
  }
  std::vector<std::string> log() const {
    std::lock_guard lk(st_->m);
    return st_->log;
  }
  int open_handles() const {
    std::lock_guard lk(st_->m);
    return st_->open_handles;
  }

  std::vector<SerialPortInfo> list(std::error_code& ec) override {
    std::lock_guard lk(st_->m);
    st_->log.push_back("list");
    if (fail_listing_) {
      ec = std::make_error_code(std::errc::io_error);
      return {};
    }
    ec.clear();
    return ports_;
  }

  std::unique_ptr<SerialPort> open(const std::string& name, const SerialSettings& settings,
                                   std::error_code& ec) override {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lk(st_->m);
      st_->log.push_back("open " + name + " " + std::to_string(settings.baud));
      hook = on_open_;
    }
    if (hook) hook(name);
    {
      std::lock_guard lk(st_->m);
      if (!openable_.contains(name)) {
        ec = std::make_error_code(std::errc::no_such_device);
        return nullptr;
      }
    }
    ec.clear();
    return std::make_unique<Port>(st_, name);
  }

 private:
  class Port : public SerialPort {
   public:
    Port(std::shared_ptr<Shared> st, std::string name) : st_(std::move(st)), name_(std::move(name)) {
      std::lock_guard lk(st_->m);
      ++st_->open_handles;
    }
    ~Port() override {
      std::lock_guard lk(st_->m);
      --st_->open_handles;
    }
    const std::string& name() const override { return name_; }
    std::unique_ptr<SerialPort> try_clone(std::error_code& ec) override {
      ec.clear();
      return std::make_unique<Port>(st_, name_);
    }
    SerialIo read(std::span<uint8_t>) override {
      {
        std::lock_guard lk(st_->m);
        if (st_->failing_reads.contains(name_)) return {0, std::make_error_code(std::errc::io_error)};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return {0, std::make_error_code(std::errc::timed_out)};
    }
    SerialIo write(std::span<const uint8_t> data) override {
      std::lock_guard lk(st_->m);
      st_->written.insert(st_->written.end(), data.begin(), data.end());
      return {data.size(), {}};
    }
    std::error_code flush() override { return {}; }

   private:
    std::shared_ptr<Shared> st_;
    std::string name_;
  };

  std::shared_ptr<Shared> st_ = std::make_shared<Shared>();
  std::vector<SerialPortInfo> ports_;
  bool fail_listing_ = false;
  std::set<std::string> openable_;
  std::function<void(const std::string&)> on_open_;
};

}  // namespace pelliton::test
