#pragma once
// The Bluetooth LE central on Linux: BlueZ over the system bus (DBUS_SYSTEM_BUS_ADDRESS,
// when set, names the bus, as for every sd-bus client).
#include "platform/ble_central.hpp"

#include <chrono>
#include <memory>

namespace pelliton {

struct BluezLimits {
  // Any one D-Bus call, and opening the bus connection (its hand-shake included).
  std::chrono::milliseconds call{10'000};
  // Device1.Connect. Callers may wait less (the awaiting operation's cancellation
  // abandons the call); this only bounds the call on the bus.
  std::chrono::milliseconds connect{30'000};
  // After connecting, BlueZ resolves the services on its own; discovery waits this long.
  std::chrono::milliseconds services_resolved{10'000};
};

// The adapter lookup opens the bus connection (again, if an earlier one ended); with no bus
// or no BlueZ on it, the lookup fails at once.
std::shared_ptr<BleCentral> make_bluez_central(BluezLimits limits = {});

// For tests: what a BlueZ central's bus connection holds (proxies of objects with calls
// pending, signal subscriptions); nothing before its first adapter lookup or for another
// kind of central.
struct BluezBusHeld {
  size_t proxies = 0;
  size_t subscriptions = 0;
};
awaitable<std::optional<BluezBusHeld>> bluez_bus_held(std::shared_ptr<BleCentral> central);

}  // namespace pelliton
