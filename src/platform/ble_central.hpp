#pragma once
// The Bluetooth LE central facility: adapters and an adapter's event stream, scanning,
// known peripherals, and per peripheral its address and advertised data, connecting,
// service discovery, notifications and writes. The Linux implementation (src/linux/bluez/)
// talks to BlueZ over D-Bus.
//
// Every operation is an awaitable that completes on the awaiting coroutine's executor and
// honours per-operation cancellation: a time limit or the cancellation of the awaiting task
// abandons it (a connect in progress is then left to the stack). Failures come back as an
// error value; nothing is thrown for them.
#include "common/runtime.hpp"
#include "common/unbounded_channel.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace pelliton {

// A device address, the bytes in the order in which the stack writes them.
struct BleAddress {
  std::array<uint8_t, 6> bytes{};

  // Six upper-case two-digit hexadecimal numbers joined by ':', e.g. "38:D2:00:01:02:03".
  std::string text() const {
    char out[18];
    std::snprintf(out, sizeof out, "%02X:%02X:%02X:%02X:%02X:%02X", bytes[0], bytes[1], bytes[2], bytes[3],
                  bytes[4], bytes[5]);
    return out;
  }

  // The text form back to bytes; either letter case; nothing for anything else.
  static std::optional<BleAddress> parse(std::string_view text) {
    if (text.size() != 17) return std::nullopt;
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    BleAddress a;
    for (size_t i = 0; i < 6; ++i) {
      const int hi = nibble(text[i * 3]), lo = nibble(text[i * 3 + 1]);
      if (hi < 0 || lo < 0 || (i < 5 && text[i * 3 + 2] != ':')) return std::nullopt;
      a.bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return a;
  }

  auto operator<=>(const BleAddress&) const = default;
};

// UUIDs are texts in the 36-character lower-case form, e.g.
// "00001101-d102-11e1-9b23-00025b00a5a5".

// Characteristic properties, as a bit set.
enum BleCharProperty : uint32_t {
  kBleBroadcast = 1u << 0,
  kBleRead = 1u << 1,
  kBleWriteWithoutResponse = 1u << 2,
  kBleWrite = 1u << 3,
  kBleNotify = 1u << 4,
  kBleIndicate = 1u << 5,
  kBleAuthenticatedSignedWrites = 1u << 6,
  kBleExtendedProperties = 1u << 7,
};

struct BleDescriptor {
  std::string uuid;
  bool operator==(const BleDescriptor&) const = default;
};

struct BleCharacteristic {
  std::string uuid;
  std::string service_uuid;  // of the service the characteristic belongs to
  uint32_t properties = 0;   // BleCharProperty bits
  std::vector<BleDescriptor> descriptors;
  bool operator==(const BleCharacteristic&) const = default;
};

// One notification (or indication) value of a subscribed characteristic.
struct BleNotification {
  std::string uuid;  // the characteristic's
  std::vector<uint8_t> value;
};

// What a peripheral advertised, as far as the stack knows it.
struct BlePeripheralProperties {
  BleAddress address;
  std::optional<std::string> local_name;
  std::vector<std::string> services;  // advertised service UUIDs
};

struct BleAdapterEvent {
  enum class Kind { DeviceDiscovered, DeviceUpdated, DeviceConnected, DeviceDisconnected };
  Kind kind = Kind::DeviceUpdated;
  BleAddress address;
};

// Streams end (receive gives nothing) when the stack has nothing more to tell on them:
// a notification stream when the peripheral disconnects, an event stream when the adapter
// goes away. Receiving honours cancellation.
using BleNotificationStream = Receiver<BleNotification>;
using BleAdapterEventStream = Receiver<BleAdapterEvent>;

// Service UUIDs to report; empty: every device.
struct BleScanFilter {
  std::vector<std::string> services;
};

// An operation's outcome: error set on failure, value meaningful only without one.
template <typename T>
struct BleResult {
  std::error_code error;
  T value{};
  bool ok() const { return !error; }
};

enum class BleWriteType { WithResponse, WithoutResponse };

class BlePeripheral {
 public:
  virtual ~BlePeripheral() = default;
  virtual BleAddress address() const = 0;
  // Nothing (an empty optional) when the stack holds no advertised data for it.
  virtual awaitable<BleResult<std::optional<BlePeripheralProperties>>> properties() = 0;
  virtual awaitable<BleResult<bool>> is_connected() = 0;
  virtual awaitable<std::error_code> connect() = 0;
  virtual awaitable<std::error_code> disconnect() = 0;
  // Afterwards characteristics() lists those of every discovered service.
  virtual awaitable<std::error_code> discover_services() = 0;
  virtual std::vector<BleCharacteristic> characteristics() const = 0;
  // Every notification of this peripheral's subscribed characteristics, from now on.
  virtual awaitable<BleResult<BleNotificationStream>> notifications() = 0;
  virtual awaitable<std::error_code> subscribe(const BleCharacteristic& characteristic) = 0;
  // With response: completes once the peripheral has acknowledged the write.
  virtual awaitable<std::error_code> write(const BleCharacteristic& characteristic, std::vector<uint8_t> data,
                                           BleWriteType type) = 0;
};

using BlePeripheralRef = std::shared_ptr<BlePeripheral>;

class BleAdapter {
 public:
  virtual ~BleAdapter() = default;
  virtual awaitable<BleResult<BleAdapterEventStream>> events() = 0;
  virtual awaitable<std::error_code> start_scan(BleScanFilter filter) = 0;
  virtual awaitable<std::error_code> stop_scan() = 0;
  // Every peripheral the stack knows on this adapter, in the stack's order.
  virtual awaitable<BleResult<std::vector<BlePeripheralRef>>> peripherals() = 0;
};

using BleAdapterRef = std::shared_ptr<BleAdapter>;

class BleCentral {
 public:
  virtual ~BleCentral() = default;
  // The system's adapters, in the system's order.
  virtual awaitable<BleResult<std::vector<BleAdapterRef>>> adapters() = 0;
};

}  // namespace pelliton
