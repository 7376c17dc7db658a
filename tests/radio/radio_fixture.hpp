#pragma once
// The radio side against fakes: a Bluetooth LE central with one adapter, a serial-port
// facility, a clock moved by hand, a window that records page events, and radio-last in a
// temporary directory. Page events are read back as "status <connected> <text>" and
// "rx <base64>".
#include "radio/controller.hpp"
#include "support/fake_ble_central.hpp"
#include "support/fake_serial_ports.hpp"
#include "support/manual_clock.hpp"
#include "support/recording_window.hpp"
#include "support/serial_peer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace pelliton::test {

using namespace std::chrono_literals;

inline const BleAddress kRadioAddress{{0x38, 0xD2, 0x00, 0x01, 0x02, 0x03}};
inline const BleAddress kOtherAddress{{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}};

// "status false Radio off." / "rx AAE=" from a script handed to the page.
inline std::string page_event(const std::string& script) {
  static const std::string head = "window.__radioEvent && window.__radioEvent(";
  if (script.rfind(head, 0) != 0 || script.back() != ')') return "bad script: " + script;
  const auto args = nlohmann::json::parse("[" + script.substr(head.size(), script.size() - head.size() - 1) + "]");
  const std::string type = args[0];
  if (type == "status")
    return "status " + std::string(args[1]["connected"] ? "true " : "false ") + args[1]["text"].get<std::string>();
  if (type == "rx") return "rx " + args[1]["frame"].get<std::string>();
  return "unknown " + script;
}

// A window whose page events are kept in order; a hook may look at each as it comes.
class EventWindow : public RecordingWindow {
 public:
  std::function<void(const std::string&)> on_event;
  void eval(std::string script) override {
    if (on_event) on_event(page_event(script));
    RecordingWindow::eval(std::move(script));
  }
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A running radio controller and its command channel.
struct ControllerRun {
  std::optional<RadioCommandSender> commands;
  std::optional<JoinHandle<void>> task;

  void start(Runtime& rt, WindowHandle window, std::filesystem::path last, RadioFacilities f) {
    auto [tx, rx] = make_radio_command_channel();
    commands.emplace(std::move(tx));
    task = spawn(rt.executor(), radio_task(std::move(window), std::move(last), std::move(rx), std::move(f)));
  }
  void send(RadioOp op) { ASSERT_FALSE(commands->send(std::move(op))); }

  // Closes the command channel and waits (bounded) for the controller to end.
  bool stop(Runtime& rt) {
    if (!task) return true;
    commands.reset();
    auto t = std::move(*task);
    task.reset();
    auto ended = asio::co_spawn(rt.executor(), t.join(), asio::use_future);
    return ended.wait_for(20s) == std::future_status::ready;
  }
};

struct RadioFixture {
  Runtime rt{3, 4};
  std::shared_ptr<FakeBleLog> log = std::make_shared<FakeBleLog>();
  std::shared_ptr<FakeBleCentral> central = std::make_shared<FakeBleCentral>(log);
  std::shared_ptr<FakeBleAdapter> adapter = std::make_shared<FakeBleAdapter>(log);
  std::shared_ptr<FakeSerialPorts> ports = std::make_shared<FakeSerialPorts>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<EventWindow> window = std::make_shared<EventWindow>();
  TempDir dir;
  std::filesystem::path last = dir.path() / "radio-last";
  ControllerRun controller;

  RadioFixture() { central->set_adapters({adapter}); }
  ~RadioFixture() {
    stop();
    clock->close();
  }

  RadioFacilities facilities() {
    return RadioFacilities{central, ports, clock, rt.executor(), rt.blocking_executor(), kBleConnectLimit};
  }

  // A supported radio, advertising the radio service.
  std::shared_ptr<FakeBlePeripheral> radio(BleAddress a = kRadioAddress, std::optional<std::string> name = "UV-PRO") {
    auto p = std::make_shared<FakeBlePeripheral>(log, a, std::move(name),
                                                 std::vector<std::string>{"00001100-d102-11e1-9b23-00025b00a5a5"});
    p->set_characteristics(radio_characteristics());
    return p;
  }

  void start() { controller.start(rt, window, last, facilities()); }
  void send(RadioOp op) { controller.send(std::move(op)); }
  bool stop() { return controller.stop(rt); }

  // Waits for n page events in all; gives every event so far.
  std::vector<std::string> events(size_t n) {
    std::vector<std::string> out;
    for (const auto& s : window->wait_for(n)) out.push_back(page_event(s));
    return out;
  }
  std::vector<std::string> events_now() { return events(0); }

  // Real-time settle: lets anything that would still happen happen before a check that
  // nothing did.
  static void settle() { std::this_thread::sleep_for(150ms); }

  size_t log_count(const std::string& entry) {
    size_t n = 0;
    for (const auto& e : log->entries()) n += e == entry;
    return n;
  }
  bool wait_log(const std::string& entry, size_t count = 1) {
    for (int i = 0; i < 2000; ++i) {
      if (log_count(entry) >= count) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

}  // namespace pelliton::test
