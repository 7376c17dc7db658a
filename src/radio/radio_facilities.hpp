#pragma once
// What the radio side needs of the platform, handed to the controller at its start and
// passed on to every link search: the Bluetooth LE central, the serial-port facility, the
// clock, and the runtime's executors.
#include "common/runtime.hpp"
#include "platform/ble_central.hpp"
#include "platform/serial_port.hpp"
#include "radio/radio_clock.hpp"

#include <chrono>
#include <memory>

namespace pelliton {

// How long a Bluetooth LE connect may take before the set-up gives up on it.
inline constexpr std::chrono::nanoseconds kBleConnectLimit = std::chrono::seconds(20);

struct RadioFacilities {
  std::shared_ptr<BleCentral> central;        // none: no Bluetooth stack; the adapter lookup fails
  std::shared_ptr<SerialPorts> serial_ports;  // none: no serial port is ever tried
  RadioClockRef clock = make_steady_radio_clock();
  asio::any_io_executor executor;  // the runtime's workers: the controller, finder and reader tasks
  asio::any_io_executor blocking;  // the pool for blocking jobs: port opening, serial writes
  std::chrono::nanoseconds connect_limit = kBleConnectLimit;
};

}  // namespace pelliton
