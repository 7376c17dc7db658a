#pragma once
// A BlueZ mock on a private D-Bus bus, for tests: the constructor starts a bus daemon of
// its own and the mock (bluez_radio_mock.py) on it, and points this process's
// DBUS_SYSTEM_BUS_ADDRESS at that bus; the destructor stops both and restores the
// variable. Both also end when the thread that made the mock ends (make it on the test's
// own thread), so a test process that dies leaves neither behind. The methods drive the mock's control interface (README.md); each throws
// std::runtime_error when the mock refuses.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sdbus {
class IConnection;
class IProxy;
}

namespace pelliton::test {

// Sets an environment variable for the life of the object (nothing: unsets it).
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class BluezMock {
 public:
  struct Options {
    bool bluez = true;    // false: the bus only, nobody owns org.bluez
    bool adapter = true;  // false: BlueZ without adapters; else "hci0"
  };

  BluezMock() : BluezMock(Options{}) {}
  explicit BluezMock(Options options);
  ~BluezMock();
  BluezMock(const BluezMock&) = delete;
  BluezMock& operator=(const BluezMock&) = delete;

  const std::string& bus_address() const { return address_; }

  // A radio with the radio service; `foreign` puts its write characteristic in another
  // service; `advertise` puts the radio service in its advertised UUIDs. Returns its path.
  std::string add_radio(const std::string& address, const std::string& name, bool advertise = true,
                        bool foreign = false, const std::string& adapter = "hci0");
  // Any other device, without GATT services.
  std::string add_device(const std::string& address, const std::string& name, std::vector<std::string> uuids = {},
                         const std::string& adapter = "hci0");
  std::string add_adapter(const std::string& name);
  // `count` nameless devices numbered from `first`; returns their addresses.
  std::vector<std::string> add_devices(uint32_t first, uint32_t count, const std::string& adapter = "hci0");
  void remove_devices(const std::vector<std::string>& addresses);
  // target: a device address or an adapter name; behaviour: "ok", "hang" or
  // "error:<D-Bus error name>"; method "Reply" takes "ack", "refuse" or "none".
  void set_behaviour(const std::string& target, const std::string& method, const std::string& behaviour);
  std::vector<std::vector<uint8_t>> written(const std::string& address);
  void notify(const std::string& address, const std::vector<uint8_t>& value);
  void send_frame(const std::string& address, const std::vector<uint8_t>& frame, uint32_t chunk = 0);
  // The value of the device's characteristic `uuid` changes, subscribed or not.
  void change_value(const std::string& address, const std::string& uuid, const std::vector<uint8_t>& value);
  // The methods called on a device (and its characteristics) or an adapter, in order.
  std::vector<std::string> calls(const std::string& target);
  // Another program connects the device (drop_link disconnects it again).
  void connect_device(const std::string& address);
  void drop_link(const std::string& address);
  void remove_device(const std::string& address);
  bool is_connected(const std::string& address);
  bool is_discovering(const std::string& adapter = "hci0");
  bool is_notifying(const std::string& address);

  // Kills the bus daemon: every connection on it ends at once.
  void kill_bus();
  // Kills the mock as a crashing bluetoothd dies: org.bluez loses its owner, and nothing is
  // said about the objects it served. start_bluez starts a fresh one on the same bus.
  void crash_bluez();
  void start_bluez(bool adapter = true);

 private:
  void stop_mock();
  sdbus::IProxy& root();

  std::string dir_;
  std::string address_;
  pid_t bus_pid_ = -1;
  pid_t mock_pid_ = -1;
  std::unique_ptr<ScopedEnv> env_;
  std::unique_ptr<sdbus::IConnection> conn_;
  std::unique_ptr<sdbus::IProxy> root_;
};

}  // namespace pelliton::test
