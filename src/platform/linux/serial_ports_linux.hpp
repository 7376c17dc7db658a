#pragma once
// Serial ports on Linux: termios + poll on the tty device, listed from sysfs.
#include "platform/serial_port.hpp"

#include <atomic>
#include <filesystem>

namespace pelliton {

// One open tty. Each handle is its own file descriptor; a clone is a dup of it, so both
// share the open file (and its exclusive lock) and either may be closed first.
class LinuxSerialPort final : public SerialPort {
 public:
  // Takes ownership of an open tty descriptor on which TIOCEXCL is set; the last handle of
  // it to close clears that again.
  LinuxSerialPort(int fd, std::string name, std::chrono::milliseconds timeout);
  ~LinuxSerialPort() override;
  LinuxSerialPort(const LinuxSerialPort&) = delete;
  LinuxSerialPort& operator=(const LinuxSerialPort&) = delete;

  const std::string& name() const override { return name_; }
  std::unique_ptr<SerialPort> try_clone(std::error_code& ec) override;
  SerialIo read(std::span<uint8_t> buffer) override;
  SerialIo write(std::span<const uint8_t> data) override;
  std::error_code flush() override;

  int native_handle() const { return fd_; }

 private:
  LinuxSerialPort(int fd, std::string name, std::chrono::milliseconds timeout,
                  std::shared_ptr<std::atomic<int>> handles);

  int fd_;
  std::shared_ptr<std::atomic<int>> handles_;  // open handles of this tty, clones included
  std::string name_;
  std::chrono::milliseconds timeout_;
};

class LinuxSerialPorts final : public SerialPorts {
 public:
  // sysfs_root is where sysfs is mounted; tests point it at a fake tree.
  explicit LinuxSerialPorts(std::filesystem::path sysfs_root = "/sys");

  // Every tty with a device behind it, plus RFCOMM ttys (which have none until they
  // connect), named "/dev/<tty>" and sorted by name. Kind: RFCOMM or a device on the
  // Bluetooth bus is Bluetooth; otherwise the nearest USB or PCI bus above the device
  // decides; anything else (platform UARTs, ...) is Other.
  std::vector<SerialPortInfo> list(std::error_code& ec) override;

  // Opens the tty for exclusive use (TIOCEXCL and an exclusive flock, so another program
  // that honours either can't interleave bytes with ours), raw, with the given line
  // settings, which are read back and checked. Reads and writes then wait through poll.
  std::unique_ptr<SerialPort> open(const std::string& name, const SerialSettings& settings,
                                   std::error_code& ec) override;

 private:
  std::filesystem::path root_;
};

}  // namespace pelliton
