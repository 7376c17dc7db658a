#include "platform/linux/serial_ports_linux.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

namespace pelliton {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::error_code last_error() { return {errno, std::generic_category()}; }

// Milliseconds left until the deadline, for poll.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, 1'000'000'000));
}

// Waits until the descriptor is ready for `events` or the deadline passes. Nothing on
// ready, timed_out, or the error (a hang-up counts as one unless data are still readable).
std::error_code wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (r == 0) return std::make_error_code(std::errc::timed_out);
    if (p.revents & POLLNVAL) return std::make_error_code(std::errc::bad_file_descriptor);
    if (p.revents & events) return {};
    // POLLHUP or POLLERR alone: the line is gone (peer closed, RFCOMM link lost, device
    // unplugged). Reported as an error so that a reader never spins on it.
    return std::make_error_code(std::errc::io_error);
  }
}

bool speed_for(uint32_t baud, speed_t& out) {
  static constexpr std::pair<uint32_t, speed_t> table[] = {
      {50, B50},         {75, B75},         {110, B110},       {134, B134},
      {150, B150},       {200, B200},       {300, B300},       {600, B600},
      {1200, B1200},     {1800, B1800},     {2400, B2400},     {4800, B4800},
      {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
      {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
  };
  for (const auto& [b, s] : table) {
    if (b == baud) {
      out = s;
      return true;
    }
  }
  return false;
}

// The termios that the settings ask for, built on the tty's current one; false when the
// settings can't be expressed.
bool make_termios(termios& t, const SerialSettings& s) {
  speed_t speed{};
  if (!speed_for(s.baud, speed)) return false;
  tcflag_t size{};
  switch (s.data_bits) {
    case 5: size = CS5; break;
    case 6: size = CS6; break;
    case 7: size = CS7; break;
    case 8: size = CS8; break;
    default: return false;
  }
  if (s.stop_bits != 1 && s.stop_bits != 2) return false;

  ::cfmakeraw(&t);
  if (::cfsetispeed(&t, speed) != 0 || ::cfsetospeed(&t, speed) != 0) return false;
  t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  t.c_cflag |= size | CLOCAL | CREAD;
  if (s.parity != Parity::None) t.c_cflag |= PARENB;
  if (s.parity == Parity::Odd) t.c_cflag |= PARODD;
  if (s.stop_bits == 2) t.c_cflag |= CSTOPB;
  if (s.flow == FlowControl::Hardware) t.c_cflag |= CRTSCTS;
  t.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK);
  if (s.flow == FlowControl::Software) t.c_iflag |= IXON | IXOFF;
  if (s.parity != Parity::None) t.c_iflag |= INPCK;
  // Reads never block in the kernel; poll bounds the wait instead.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  return true;
}

// tcsetattr succeeds when any part applies, so the settings are read back.
bool termios_matches(const termios& want, const termios& got) {
  constexpr tcflag_t cmask = CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CLOCAL | CREAD;
  constexpr tcflag_t imask = IXON | IXOFF | IXANY | INPCK;
  return (want.c_cflag & cmask) == (got.c_cflag & cmask) && (want.c_iflag & imask) == (got.c_iflag & imask) &&
         ::cfgetispeed(&want) == ::cfgetispeed(&got) && ::cfgetospeed(&want) == ::cfgetospeed(&got) &&
         got.c_cc[VMIN] == 0 && got.c_cc[VTIME] == 0;
}

// Closes a descriptor unless released.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

std::optional<SerialPortKind> subsystem_kind(const fs::path& device) {
  std::error_code e;
  const auto sub = fs::read_symlink(device / "subsystem", e);
  if (e) return std::nullopt;
  const auto name = sub.filename().string();
  if (name == "bluetooth") return SerialPortKind::Bluetooth;
  if (name == "usb" || name == "usb-serial") return SerialPortKind::Usb;
  if (name == "pci") return SerialPortKind::Pci;
  return std::nullopt;
}

}  // namespace

LinuxSerialPort::LinuxSerialPort(int fd, std::string name, std::chrono::milliseconds timeout)
    : LinuxSerialPort(fd, std::move(name), timeout, std::make_shared<std::atomic<int>>(0)) {}

LinuxSerialPort::LinuxSerialPort(int fd, std::string name, std::chrono::milliseconds timeout,
                                 std::shared_ptr<std::atomic<int>> handles)
    : fd_(fd), handles_(std::move(handles)), name_(std::move(name)), timeout_(timeout) {
  handles_->fetch_add(1);
}

LinuxSerialPort::~LinuxSerialPort() {
  // Exclusive mode outlives the descriptor on a tty whose driver keeps it (a PTY keeps it
  // while the other end is open), and would then lock out the next open by a normal user.
  if (handles_->fetch_sub(1) == 1) ::ioctl(fd_, TIOCNXCL);
  ::close(fd_);
}

std::unique_ptr<SerialPort> LinuxSerialPort::try_clone(std::error_code& ec) {
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    ec = last_error();
    return nullptr;
  }
  ec.clear();
  return std::unique_ptr<SerialPort>(new LinuxSerialPort(fd, name_, timeout_, handles_));
}

SerialIo LinuxSerialPort::read(std::span<uint8_t> buffer) {
  if (buffer.empty()) return {};
  const auto deadline = Clock::now() + timeout_;
  for (;;) {
    if (auto e = wait_ready(fd_, POLLIN, deadline)) return {0, e};
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n > 0) return {static_cast<size_t>(n), {}};
    if (n == 0) return {0, std::make_error_code(std::errc::io_error)};  // hung up
    if (errno == EAGAIN || errno == EINTR) continue;  // spurious wake-up: wait out the rest
    return {0, last_error()};
  }
}

SerialIo LinuxSerialPort::write(std::span<const uint8_t> data) {
  if (data.empty()) return {};
  const auto deadline = Clock::now() + timeout_;
  for (;;) {
    if (auto e = wait_ready(fd_, POLLOUT, deadline)) return {0, e};
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n > 0) return {static_cast<size_t>(n), {}};
    if (n < 0 && errno != EAGAIN && errno != EINTR) return {0, last_error()};
  }
}

std::error_code LinuxSerialPort::flush() {
  while (::tcdrain(fd_) != 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

LinuxSerialPorts::LinuxSerialPorts(std::filesystem::path sysfs_root) : root_(std::move(sysfs_root)) {}

std::vector<SerialPortInfo> LinuxSerialPorts::list(std::error_code& ec) {
  ec.clear();
  std::vector<SerialPortInfo> out;
  std::error_code e;
  fs::path top = fs::canonical(root_, e);
  if (e) {
    ec = e;
    return out;
  }
  fs::directory_iterator it(root_ / "class" / "tty", e);
  if (e) {
    ec = e;
    return out;
  }
  for (; it != fs::directory_iterator(); it.increment(e)) {
    const auto tty = it->path().filename().string();
    const bool rfcomm = tty.starts_with("rfcomm");
    std::error_code de;
    const fs::path device = fs::canonical(it->path() / "device", de);
    std::optional<SerialPortKind> kind;
    if (rfcomm) {
      // Bound RFCOMM ttys have no device until they connect.
      kind = SerialPortKind::Bluetooth;
    } else if (de) {
      continue;  // virtual terminals, ptmx, console: not serial ports
    } else {
      // The nearest bus above the tty's device decides (a USB adapter sits on a PCI host
      // controller, a Bluetooth connection on a USB or PCI adapter).
      fs::path p = device;
      for (int depth = 0; depth < 64 && !kind && p != top && p.has_relative_path(); ++depth) {
        kind = subsystem_kind(p);
        p = p.parent_path();
      }
    }
    out.push_back({"/dev/" + tty, kind.value_or(SerialPortKind::Other)});
  }
  if (e) {
    ec = e;
    out.clear();
    return out;
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

std::unique_ptr<SerialPort> LinuxSerialPorts::open(const std::string& name, const SerialSettings& settings,
                                                   std::error_code& ec) {
  ec.clear();
  FdGuard fd{::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)};
  if (fd.fd < 0) {
    ec = last_error();
    return nullptr;
  }
  termios t{};
  if (::tcgetattr(fd.fd, &t) != 0) {  // ENOTTY for anything but a terminal
    ec = last_error();
    return nullptr;
  }
  // The flock first: a refused open must not touch the exclusive mode of the tty, which
  // may belong to whoever holds the port.
  if (::flock(fd.fd, LOCK_EX | LOCK_NB) != 0) {
    ec = errno == EWOULDBLOCK ? std::make_error_code(std::errc::device_or_resource_busy) : last_error();
    return nullptr;
  }
#ifdef TIOCGEXCL
  // Only a privileged process gets this far on a tty that another program holds exclusively.
  int held = 0;
  if (::ioctl(fd.fd, TIOCGEXCL, &held) == 0 && held != 0) {
    ec = std::make_error_code(std::errc::device_or_resource_busy);
    return nullptr;
  }
#endif
  if (::ioctl(fd.fd, TIOCEXCL) != 0) {
    ec = last_error();
    return nullptr;
  }
  // TIOCEXCL stays on the tty after close (on a PTY, while its other end lives); drop it on
  // every failure from here on. The flock goes with the last descriptor.
  struct ExclGuard {
    int fd;
    bool keep = false;
    ~ExclGuard() {
      if (!keep) ::ioctl(fd, TIOCNXCL);
    }
  } excl{fd.fd};
  termios want = t;
  if (!make_termios(want, settings) || settings.timeout.count() < 0) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return nullptr;
  }
  termios got{};
  while (::tcsetattr(fd.fd, TCSANOW, &want) != 0) {
    if (errno != EINTR) {
      ec = last_error();
      return nullptr;
    }
  }
  if (::tcgetattr(fd.fd, &got) != 0) {
    ec = last_error();
    return nullptr;
  }
  if (!termios_matches(want, got)) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return nullptr;
  }
  excl.keep = true;
  return std::make_unique<LinuxSerialPort>(fd.release(), name, settings.timeout);
}

}  // namespace pelliton
