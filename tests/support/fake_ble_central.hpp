#pragma once
// An in-memory Bluetooth LE central for tests. Each operation's outcome is scripted (an
// error, or hanging until cancelled), every call is written to one log shared by the
// central, its adapters and peripherals ("hci0 start_scan", "12:34:56:78:9A:BC connect",
// "12:34:56:78:9A:BC write 0002001f80..."), and the test pushes notifications and adapter
// events and ends their streams. Thread-safe: the code under test runs on runtime workers.
#include "platform/ble_central.hpp"

#include <functional>
#include <map>
#include <span>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pelliton::test {

inline std::string hex(std::span<const uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

class FakeBleLog {
 public:
  void add(std::string entry) {
    std::lock_guard lk(m_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() const {
    std::lock_guard lk(m_);
    return entries_;
  }
  void clear() {
    std::lock_guard lk(m_);
    entries_.clear();
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> entries_;
};

// The scripted outcome of one kind of operation.
struct FakeBleOp {
  std::error_code error;  // returned when set
  bool hang = false;      // never completes; ends only by cancellation
};

inline std::error_code fake_ble_error() { return std::make_error_code(std::errc::io_error); }

namespace detail {
// Waits "forever": a cancellation (time limit, aborted task) ends it with an exception.
inline awaitable<void> hang_until_cancelled() {
  asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await t.async_wait(asio::use_awaitable);
}
}  // namespace detail

class FakeBleObject {
 protected:
  FakeBleObject(std::shared_ptr<FakeBleLog> log, std::string prefix) : log_(std::move(log)), prefix_(std::move(prefix)) {}

  // Logs the call and gives its scripted outcome, hanging when so scripted.
  awaitable<std::error_code> run(const std::string& call, const FakeBleOp& op) {
    log_->add(prefix_ + " " + call);
    FakeBleOp o;
    {
      std::lock_guard lk(m_);
      o = op;
    }
    if (o.hang) co_await detail::hang_until_cancelled();
    co_return o.error;
  }

  mutable std::mutex m_;
  std::shared_ptr<FakeBleLog> log_;
  std::string prefix_;
};

class FakeBlePeripheral : public BlePeripheral, public FakeBleObject {
 public:
  FakeBlePeripheral(std::shared_ptr<FakeBleLog> log, BleAddress address, std::optional<std::string> local_name = {},
                    std::vector<std::string> services = {})
      : FakeBleObject(std::move(log), address.text()), address_(address) {
    properties_ = BlePeripheralProperties{address, std::move(local_name), std::move(services)};
  }

  // --- scripting (call from the test) ---
  void set_properties(std::optional<BlePeripheralProperties> p) { with([&] { properties_ = std::move(p); }); }
  void set_connected(bool c) { with([&] { connected_ = c; }); }
  void set_characteristics(std::vector<BleCharacteristic> c) { with([&] { characteristics_ = std::move(c); }); }
  // Outcomes by operation name: "properties", "is_connected", "connect", "disconnect",
  // "discover_services", "notifications", "subscribe", "write".
  void script(const std::string& op, FakeBleOp outcome) { with([&] { ops_[op] = outcome; }); }
  // Decides each write's outcome from the bytes (runs instead of the "write" script).
  void on_write(std::function<std::error_code(const std::vector<uint8_t>&)> f) { with([&] { on_write_ = std::move(f); }); }

  // Pushes a notification to every open stream.
  void notify(std::string uuid, std::vector<uint8_t> value) {
    std::vector<Sender<BleNotification>> to;
    with([&] { to = streams_; });
    for (auto& s : to) (void)s.send(BleNotification{uuid, value});
  }
  // Ends every open stream, as a disconnection does.
  void end_notifications() { with([&] { streams_.clear(); }); }

  // The radio goes away (out of range, switched off), as BlueZ reports it: the device is no
  // longer connected, its notification streams end, the adapter's event stream tells of the
  // disconnection, and writes, subscriptions and new streams fail until it connects again.
  void lose_link() { disconnected_now(); }

  // Called with the address on every disconnection (the adapter turns it into an event).
  void on_disconnected(std::function<void(BleAddress)> f) { with([&] { on_disconnected_ = std::move(f); }); }

  std::vector<std::vector<uint8_t>> writes() const {
    std::lock_guard lk(m_);
    return writes_;
  }
  bool connected() const {
    std::lock_guard lk(m_);
    return connected_;
  }

  // --- BlePeripheral ---
  BleAddress address() const override { return address_; }

  awaitable<BleResult<std::optional<BlePeripheralProperties>>> properties() override {
    auto ec = co_await run("properties", op("properties"));
    co_return BleResult<std::optional<BlePeripheralProperties>>{ec, ec ? std::nullopt : get(properties_)};
  }
  awaitable<BleResult<bool>> is_connected() override {
    auto ec = co_await run("is_connected", op("is_connected"));
    co_return BleResult<bool>{ec, !ec && get(connected_)};
  }
  awaitable<std::error_code> connect() override {
    auto ec = co_await run("connect", op("connect"));
    if (!ec) with([&] {
      connected_ = true;
      lost_ = false;
    });
    co_return ec;
  }
  awaitable<std::error_code> disconnect() override {
    auto ec = co_await run("disconnect", op("disconnect"));
    if (!ec) disconnected_now();
    co_return ec;
  }
  awaitable<std::error_code> discover_services() override {
    auto ec = co_await run("discover_services", op("discover_services"));
    if (!ec) with([&] { discovered_ = true; });
    co_return ec;
  }
  std::vector<BleCharacteristic> characteristics() const override {
    std::lock_guard lk(m_);
    return discovered_ ? characteristics_ : std::vector<BleCharacteristic>{};
  }
  awaitable<BleResult<BleNotificationStream>> notifications() override {
    auto ec = co_await run("notifications", op("notifications"));
    if (!ec && get(lost_)) ec = not_connected();
    if (ec) co_return BleResult<BleNotificationStream>{ec, {}};
    auto [tx, rx] = make_unbounded_channel<BleNotification>();
    with([&] { streams_.push_back(std::move(tx)); });
    co_return BleResult<BleNotificationStream>{{}, std::move(rx)};
  }
  awaitable<std::error_code> subscribe(const BleCharacteristic& c) override {
    auto ec = co_await run("subscribe " + c.uuid, op("subscribe"));
    if (!ec && get(lost_)) ec = not_connected();
    co_return ec;
  }
  awaitable<std::error_code> write(const BleCharacteristic& c, std::vector<uint8_t> data, BleWriteType type) override {
    const std::string kind = type == BleWriteType::WithResponse ? "write " : "write-without-response ";
    std::function<std::error_code(const std::vector<uint8_t>&)> hook;
    with([&] { hook = on_write_; });
    std::error_code ec;
    if (hook) {
      log_->add(prefix_ + " " + kind + hex(data) + " to " + c.uuid);
      ec = hook(data);
    } else {
      ec = co_await run(kind + hex(data) + " to " + c.uuid, op("write"));
    }
    if (!ec && get(lost_)) ec = not_connected();
    if (!ec) with([&] { writes_.push_back(data); });
    co_return ec;
  }

 private:
  template <typename F>
  void with(F&& f) {
    std::lock_guard lk(m_);
    f();
  }
  template <typename T>
  T get(const T& v) const {
    std::lock_guard lk(m_);
    return v;
  }
  FakeBleOp op(const std::string& name) const {
    std::lock_guard lk(m_);
    auto it = ops_.find(name);
    return it == ops_.end() ? FakeBleOp{} : it->second;
  }
  static std::error_code not_connected() { return std::make_error_code(std::errc::not_connected); }
  void disconnected_now() {
    std::function<void(BleAddress)> tell;
    with([&] {
      connected_ = false;
      lost_ = true;
      streams_.clear();
      tell = on_disconnected_;
    });
    if (tell) tell(address_);
  }

  const BleAddress address_;
  std::optional<BlePeripheralProperties> properties_;
  bool connected_ = false;
  bool lost_ = false;  // disconnected since the last connect
  bool discovered_ = false;
  std::function<void(BleAddress)> on_disconnected_;
  std::vector<BleCharacteristic> characteristics_;
  std::map<std::string, FakeBleOp> ops_;
  std::function<std::error_code(const std::vector<uint8_t>&)> on_write_;
  std::vector<Sender<BleNotification>> streams_;
  std::vector<std::vector<uint8_t>> writes_;
};

class FakeBleAdapter : public BleAdapter, public FakeBleObject, public std::enable_shared_from_this<FakeBleAdapter> {
 public:
  FakeBleAdapter(std::shared_ptr<FakeBleLog> log, std::string name = "hci0")
      : FakeBleObject(std::move(log), std::move(name)) {}

  // The adapter's event stream reports each one's disconnections.
  void set_peripherals(std::vector<std::shared_ptr<FakeBlePeripheral>> p) {
    for (auto& peripheral : p) {
      peripheral->on_disconnected([self = weak_from_this()](BleAddress a) {
        if (auto adapter = self.lock()) adapter->emit(BleAdapterEvent{BleAdapterEvent::Kind::DeviceDisconnected, a});
      });
    }
    std::lock_guard lk(m_);
    peripherals_ = std::move(p);
  }
  // Outcomes by operation name: "events", "start_scan", "stop_scan", "peripherals".
  void script(const std::string& op, FakeBleOp outcome) {
    std::lock_guard lk(m_);
    ops_[op] = outcome;
  }
  void emit(BleAdapterEvent e) {
    std::vector<Sender<BleAdapterEvent>> to;
    {
      std::lock_guard lk(m_);
      to = streams_;
    }
    for (auto& s : to) (void)s.send(e);
  }
  void end_events() {
    std::lock_guard lk(m_);
    streams_.clear();
  }
  bool scanning() const {
    std::lock_guard lk(m_);
    return scanning_;
  }

  awaitable<BleResult<BleAdapterEventStream>> events() override {
    auto ec = co_await run("events", op("events"));
    if (ec) co_return BleResult<BleAdapterEventStream>{ec, {}};
    auto [tx, rx] = make_unbounded_channel<BleAdapterEvent>();
    {
      std::lock_guard lk(m_);
      streams_.push_back(std::move(tx));
    }
    co_return BleResult<BleAdapterEventStream>{{}, std::move(rx)};
  }
  awaitable<std::error_code> start_scan(BleScanFilter filter) override {
    std::string call = "start_scan";
    for (auto& s : filter.services) call += " " + s;
    auto ec = co_await run(call, op("start_scan"));
    if (!ec) {
      std::lock_guard lk(m_);
      scanning_ = true;
    }
    co_return ec;
  }
  awaitable<std::error_code> stop_scan() override {
    auto ec = co_await run("stop_scan", op("stop_scan"));
    if (!ec) {
      std::lock_guard lk(m_);
      scanning_ = false;
    }
    co_return ec;
  }
  awaitable<BleResult<std::vector<BlePeripheralRef>>> peripherals() override {
    auto ec = co_await run("peripherals", op("peripherals"));
    std::vector<BlePeripheralRef> out;
    if (!ec) {
      std::lock_guard lk(m_);
      out.assign(peripherals_.begin(), peripherals_.end());
    }
    co_return BleResult<std::vector<BlePeripheralRef>>{ec, std::move(out)};
  }

 private:
  FakeBleOp op(const std::string& name) const {
    std::lock_guard lk(m_);
    auto it = ops_.find(name);
    return it == ops_.end() ? FakeBleOp{} : it->second;
  }

  std::vector<std::shared_ptr<FakeBlePeripheral>> peripherals_;
  std::map<std::string, FakeBleOp> ops_;
  std::vector<Sender<BleAdapterEvent>> streams_;
  bool scanning_ = false;
};

class FakeBleCentral : public BleCentral, public FakeBleObject {
 public:
  explicit FakeBleCentral(std::shared_ptr<FakeBleLog> log = std::make_shared<FakeBleLog>())
      : FakeBleObject(log, "central"), shared_log(std::move(log)) {}

  void set_adapters(std::vector<std::shared_ptr<FakeBleAdapter>> a) {
    std::lock_guard lk(m_);
    adapters_ = std::move(a);
  }
  void script_adapters(FakeBleOp outcome) {
    std::lock_guard lk(m_);
    op_ = outcome;
  }

  awaitable<BleResult<std::vector<BleAdapterRef>>> adapters() override {
    FakeBleOp o;
    {
      std::lock_guard lk(m_);
      o = op_;
    }
    auto ec = co_await run("adapters", o);
    std::vector<BleAdapterRef> out;
    if (!ec) {
      std::lock_guard lk(m_);
      out.assign(adapters_.begin(), adapters_.end());
    }
    co_return BleResult<std::vector<BleAdapterRef>>{ec, std::move(out)};
  }

  const std::shared_ptr<FakeBleLog> shared_log;

 private:
  std::vector<std::shared_ptr<FakeBleAdapter>> adapters_;
  FakeBleOp op_;
};

// The radio's characteristics as a supported radio reports them.
inline std::vector<BleCharacteristic> radio_characteristics() {
  const std::string svc = "00001100-d102-11e1-9b23-00025b00a5a5";
  return {
      {"00001101-d102-11e1-9b23-00025b00a5a5", svc, kBleWrite | kBleWriteWithoutResponse, {}},
      {"00001102-d102-11e1-9b23-00025b00a5a5", svc, kBleNotify, {{"00002902-0000-1000-8000-00805f9b34fb"}}},
  };
}

}  // namespace pelliton::test
