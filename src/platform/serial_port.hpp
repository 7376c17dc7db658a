#pragma once
// The serial-port facility: list ports with their kind, open one, take a second
// independent handle, read with a time limit (a time-out told apart from errors), write,
// flush. The Linux implementation (src/linux/serial/) is termios + poll, listed from sysfs.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace pelliton {

enum class SerialPortKind { Usb, Pci, Bluetooth, Other };

struct SerialPortInfo {
  std::string name;  // e.g. "/dev/rfcomm0"
  SerialPortKind kind = SerialPortKind::Other;
};

enum class Parity { None, Odd, Even };
enum class FlowControl { None, Software, Hardware };

struct SerialSettings {
  uint32_t baud = 9600;
  uint8_t data_bits = 8;
  Parity parity = Parity::None;
  uint8_t stop_bits = 1;
  FlowControl flow = FlowControl::None;
  // Bounds how long a read waits for its first byte, and each single write call.
  std::chrono::milliseconds timeout{200};
};

struct SerialIo {
  size_t bytes = 0;
  std::error_code error;  // std::errc::timed_out for a time-out; other values are failures
  bool timed_out() const { return error == std::errc::timed_out; }
};

class SerialPort {
 public:
  virtual ~SerialPort() = default;
  virtual const std::string& name() const = 0;
  // A second handle of the same open port, usable from another thread.
  virtual std::unique_ptr<SerialPort> try_clone(std::error_code& ec) = 0;
  virtual SerialIo read(std::span<uint8_t> buffer) = 0;
  virtual SerialIo write(std::span<const uint8_t> data) = 0;  // one write call; may be partial
  // Waits until the output is sent, within a time limit; at the limit what is still queued
  // is discarded and the result is timed_out.
  virtual std::error_code flush() = 0;
  // Ends reading on this open port: a read waiting on any of its handles returns at once,
  // and every later read on them fails with operation_canceled; writes go on. Then waits up
  // to `limit` until every other handle of the port is closed; true when they are (a port
  // without other handles: at once). Thread-safe.
  virtual bool stop_readers(std::chrono::milliseconds limit) {
    (void)limit;
    return true;
  }
};

class SerialPorts {
 public:
  virtual ~SerialPorts() = default;
  virtual std::vector<SerialPortInfo> list(std::error_code& ec) = 0;
  // A Bluetooth serial port opens only once its Bluetooth connection is up (within a time
  // limit of the facility's); opening one can therefore take seconds.
  virtual std::unique_ptr<SerialPort> open(const std::string& name, const SerialSettings& settings,
                                           std::error_code& ec) = 0;
};

}  // namespace pelliton
