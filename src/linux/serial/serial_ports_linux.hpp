#pragma once
// Serial ports on Linux: termios + poll on the tty device, listed from sysfs.
#include "platform/serial_port.hpp"

#include <filesystem>
#include <optional>

namespace pelliton {

// The tty driver calls beyond termios and poll that flushing and opening rely on, each
// with the driver's own ioctl (the RFCOMM link's state with the RFCOMM socket layer's). A seam: tests put a stalled drain or a carrier that never
// comes in front of a real PTY.
class TtyCalls {
 public:
  virtual ~TtyCalls() = default;
  // Bytes written but not yet sent (TIOCOUTQ).
  virtual std::error_code output_queued(int fd, int& bytes);
  // Whether an RFCOMM tty's carrier is up as the tty layer's blocking open sees it: the
  // kernel's RFCOMM tty raises it once its link (the DLC) is connected, read here through
  // RFCOMMGETDEVINFO. This is not TIOCM_CD, which mirrors the far end's DV modem-status bit:
  // that comes after the link (if the far end sets it at all) and stays set from an earlier
  // connection. TIOCM_CD all the same for a tty of another driver, or where there are no
  // Bluetooth sockets.
  virtual std::error_code carrier(int fd, bool& up);
  // Drops what is written but not yet sent (tcflush TCOFLUSH).
  virtual std::error_code discard_output(int fd);
};

struct LinuxSerialOptions {
  std::filesystem::path sysfs_root = "/sys";  // tests point it at a fake tree
  // How long opening a Bluetooth serial port waits for its connection. The kernel gives up
  // on an unreachable device after its page time-out (about 5 s) and hangs the tty up, which
  // ends the wait sooner.
  std::chrono::milliseconds carrier_limit{10'000};
  // A flush gives up after this plus twice the line time of what was queued when it began.
  std::chrono::milliseconds drain_limit{2'000};
  std::shared_ptr<TtyCalls> tty = std::make_shared<TtyCalls>();
};

namespace detail {
struct LinuxTtyShared;
}

// One open tty. Each handle is its own file descriptor; a clone is a dup of it, so both
// share the open file (and its exclusive lock) and either may be closed first. The port is
// free again once its last handle has closed.
class LinuxSerialPort final : public SerialPort {
 public:
  ~LinuxSerialPort() override;
  LinuxSerialPort(const LinuxSerialPort&) = delete;
  LinuxSerialPort& operator=(const LinuxSerialPort&) = delete;

  const std::string& name() const override { return name_; }
  std::unique_ptr<SerialPort> try_clone(std::error_code& ec) override;
  SerialIo read(std::span<uint8_t> buffer) override;
  SerialIo write(std::span<const uint8_t> data) override;
  // Polls the driver's output queue down to empty against the deadline (tcdrain has none:
  // an RFCOMM tty whose far end gives no credits, or is gone, stalls it for good).
  std::error_code flush() override;
  bool stop_readers(std::chrono::milliseconds limit) override;

  int native_handle() const { return fd_; }

 private:
  friend class LinuxSerialPorts;
  LinuxSerialPort(int fd, std::string name, std::shared_ptr<detail::LinuxTtyShared> shared);

  int fd_;
  std::shared_ptr<detail::LinuxTtyShared> shared_;  // what all handles of this tty share
  std::string name_;
};

class LinuxSerialPorts final : public SerialPorts {
 public:
  explicit LinuxSerialPorts(std::filesystem::path sysfs_root = "/sys");
  explicit LinuxSerialPorts(LinuxSerialOptions options);

  // Every tty with a device behind it, plus RFCOMM ttys (which have none until they
  // connect), named "/dev/<tty>" and sorted by name. Kind: RFCOMM or a device on the
  // Bluetooth bus is Bluetooth; otherwise the nearest USB or PCI bus above the device
  // decides; anything else (platform UARTs, ...) is Other.
  std::vector<SerialPortInfo> list(std::error_code& ec) override;

  // Opens the tty for exclusive use (TIOCEXCL and an exclusive flock, so another program
  // that honours either can't interleave bytes with ours), raw, with the given line
  // settings, which are read back and checked. Reads and writes then wait through poll.
  // The open itself never blocks (O_NONBLOCK): a blocking open of an RFCOMM tty would wait,
  // without any limit, for the kernel to bring its Bluetooth connection up, while a
  // non-blocking one returns before the connection exists. So on a Bluetooth port (the
  // same kind as list gives it, found through the tty's device number in sysfs) the open
  // waits here for what the blocking open waits for, the tty's carrier (TtyCalls::carrier:
  // its RFCOMM link connected), until the carrier limit; nothing (timed_out) when it does
  // not come, or at once (io_error) when the kernel hangs the tty up after failing to
  // connect.
  std::unique_ptr<SerialPort> open(const std::string& name, const SerialSettings& settings,
                                   std::error_code& ec) override;

 private:
  std::optional<SerialPortKind> kind_of_device(int fd) const;

  LinuxSerialOptions opt_;
};

}  // namespace pelliton
