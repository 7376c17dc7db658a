#pragma once
// One small client class per BlueZ D-Bus interface (org.bluez: ObjectManager, Adapter1,
// Device1, GattCharacteristic1, and the standard Properties), each a path on a connection
// and one awaitable per method. No policy here: the central on top decides what an error
// means.
#include "linux/bluez/dbus_connection.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace pelliton::bluez {

inline constexpr const char* kService = "org.bluez";
inline constexpr const char* kAdapter1 = "org.bluez.Adapter1";
inline constexpr const char* kDevice1 = "org.bluez.Device1";
inline constexpr const char* kGattService1 = "org.bluez.GattService1";
inline constexpr const char* kGattCharacteristic1 = "org.bluez.GattCharacteristic1";
inline constexpr const char* kGattDescriptor1 = "org.bluez.GattDescriptor1";

using std::chrono::milliseconds;
using Done = BleResult<std::monostate>;

class ObjectManager {
 public:
  ObjectManager(dbus::ConnectionRef conn, milliseconds limit) : conn_(std::move(conn)), limit_(limit) {}
  awaitable<BleResult<dbus::ManagedObjects>> get_managed_objects() const;

 private:
  dbus::ConnectionRef conn_;
  milliseconds limit_;
};

class PropertiesClient {
 public:
  PropertiesClient(dbus::ConnectionRef conn, std::string path, milliseconds limit)
      : conn_(std::move(conn)), path_(std::move(path)), limit_(limit) {}
  awaitable<BleResult<dbus::Properties>> get_all(std::string interface) const;
  awaitable<BleResult<dbus::Value>> get(std::string interface, std::string name) const;

 private:
  dbus::ConnectionRef conn_;
  std::string path_;
  milliseconds limit_;
};

class Adapter1 {
 public:
  Adapter1(dbus::ConnectionRef conn, std::string path, milliseconds limit)
      : conn_(std::move(conn)), path_(std::move(path)), limit_(limit) {}
  // Transport "le"; the service UUIDs to report (empty: all devices).
  awaitable<Done> set_discovery_filter(std::vector<std::string> uuids) const;
  awaitable<Done> start_discovery() const;
  awaitable<Done> stop_discovery() const;

 private:
  dbus::ConnectionRef conn_;
  std::string path_;
  milliseconds limit_;
};

class Device1 {
 public:
  Device1(dbus::ConnectionRef conn, std::string path, milliseconds limit, milliseconds connect_limit)
      : conn_(std::move(conn)), path_(std::move(path)), limit_(limit), connect_limit_(connect_limit) {}
  awaitable<Done> connect() const;
  awaitable<Done> disconnect() const;

 private:
  dbus::ConnectionRef conn_;
  std::string path_;
  milliseconds limit_;
  milliseconds connect_limit_;
};

class GattCharacteristic1 {
 public:
  GattCharacteristic1(dbus::ConnectionRef conn, std::string path, milliseconds limit)
      : conn_(std::move(conn)), path_(std::move(path)), limit_(limit) {}
  awaitable<Done> start_notify() const;
  // type "request": with response (the call returns once the peer acknowledged);
  // "command": without.
  awaitable<Done> write_value(std::vector<uint8_t> value, bool with_response) const;

 private:
  dbus::ConnectionRef conn_;
  std::string path_;
  milliseconds limit_;
};

// "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF" (or a path below it) -> the device's address.
std::optional<BleAddress> address_from_device_path(std::string_view path);

}  // namespace pelliton::bluez
