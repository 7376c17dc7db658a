#include "linux/serial/serial_ports_linux.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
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
// ready, timed_out, operation_canceled once `wake` (an eventfd, or -1 for none) is readable,
// or the error (a hang-up counts as one unless data are still readable).
std::error_code wait_ready(int fd, short events, Clock::time_point deadline, int wake = -1) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    const int r = ::poll(p, wake >= 0 ? 2 : 1, remaining_ms(deadline));
    if (r < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (r == 0) return std::make_error_code(std::errc::timed_out);
    if (wake >= 0 && p[1].revents) return std::make_error_code(std::errc::operation_canceled);
    if (p[0].revents & POLLNVAL) return std::make_error_code(std::errc::bad_file_descriptor);
    if (p[0].revents & events) return {};
    // POLLHUP or POLLERR alone: the line is gone (peer closed, RFCOMM link lost, device
    // unplugged). Reported as an error so that a reader never spins on it.
    return std::make_error_code(std::errc::io_error);
  }
}

// Sleeps until the deadline or a hang-up of the descriptor, whichever comes first; true
// on a hang-up.
bool hung_up_within(int fd, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, 0, 0};  // POLLHUP and POLLERR are reported whatever is asked
    const int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r < 0 && errno == EINTR) continue;
    return r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL));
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

// The kind of the tty whose sysfs entry (the directory the class/tty link resolves to, or
// its link) is `tty`; nothing when it is no serial port: a virtual terminal, ptmx, console.
// `top` is the canonical sysfs root, where the walk up stops.
std::optional<SerialPortKind> tty_kind(const fs::path& tty, const fs::path& top) {
  // Bound RFCOMM ttys have no device until they connect.
  if (fs::path(tty).filename().string().starts_with("rfcomm")) return SerialPortKind::Bluetooth;
  std::error_code de;
  const fs::path device = fs::canonical(tty / "device", de);
  if (de) return std::nullopt;
  // The nearest bus above the tty's device decides (a USB adapter sits on a PCI host
  // controller, a Bluetooth connection on a USB or PCI adapter).
  std::optional<SerialPortKind> kind;
  fs::path p = device;
  for (int depth = 0; depth < 64 && !kind && p != top && p.has_relative_path(); ++depth) {
    kind = subsystem_kind(p);
    p = p.parent_path();
  }
  return kind.value_or(SerialPortKind::Other);
}

// Time the line needs for `bytes` characters with these settings.
std::chrono::nanoseconds line_time(const SerialSettings& s, long long bytes) {
  const long long bits = 1 + s.data_bits + (s.parity != Parity::None ? 1 : 0) + s.stop_bits;
  return std::chrono::nanoseconds(bytes * bits * 1'000'000'000LL / std::max<long long>(1, s.baud));
}

}  // namespace

std::error_code TtyCalls::output_queued(int fd, int& bytes) {
  bytes = 0;
  return ::ioctl(fd, TIOCOUTQ, &bytes) == 0 ? std::error_code{} : last_error();
}

namespace {

// From the kernel's Bluetooth RFCOMM interface (include/net/bluetooth/rfcomm.h); there is
// no user-space header for it without BlueZ's development files.
constexpr int kAfBluetooth = 31;      // AF_BLUETOOTH
constexpr int kBtprotoRfcomm = 3;     // BTPROTO_RFCOMM
constexpr unsigned kRfcommMajor = 216;  // the RFCOMM ttys' device major; the minor is the device id
constexpr uint16_t kBtConnected = 1;  // BT_CONNECTED
struct RfcommDevInfo {                // struct rfcomm_dev_info
  int16_t id;
  uint32_t flags;
  uint16_t state;                     // its DLC's state
  uint8_t src[6];
  uint8_t dst[6];
  uint8_t channel;
};
static_assert(sizeof(RfcommDevInfo) == 24, "the kernel's layout");
constexpr unsigned long kRfcommGetDevInfo = _IOR('R', 211, int);  // RFCOMMGETDEVINFO

}  // namespace

std::error_code TtyCalls::carrier(int fd, bool& up) {
  up = false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_error();
  const int sock = S_ISCHR(st.st_mode) && major(st.st_rdev) == kRfcommMajor
                       ? ::socket(kAfBluetooth, SOCK_RAW | SOCK_CLOEXEC, kBtprotoRfcomm)
                       : -1;
  if (sock < 0) {
    // Another driver's tty, or no Bluetooth sockets here (another network namespace, as in
    // some sandboxes): the modem line, which on an RFCOMM tty comes with the link.
    int lines = 0;
    if (::ioctl(fd, TIOCMGET, &lines) != 0) return last_error();
    up = (lines & TIOCM_CD) != 0;
    return {};
  }
  RfcommDevInfo info{};
  info.id = static_cast<int16_t>(minor(st.st_rdev));
  const int r = ::ioctl(sock, kRfcommGetDevInfo, &info);
  const std::error_code e = r == 0 ? std::error_code{} : last_error();
  ::close(sock);
  if (e) return e;  // ENODEV: the device was released
  up = info.state == kBtConnected;
  return {};
}

std::error_code TtyCalls::discard_output(int fd) {
  return ::tcflush(fd, TCOFLUSH) == 0 ? std::error_code{} : last_error();
}

namespace detail {

// What every handle of one open tty shares.
struct LinuxTtyShared {
  LinuxTtyShared(SerialSettings s, std::chrono::milliseconds drain, std::shared_ptr<TtyCalls> t)
      : settings(s), drain_limit(drain), tty(std::move(t)) {}
  ~LinuxTtyShared() {
    if (wake_fd >= 0) ::close(wake_fd);
  }
  LinuxTtyShared(const LinuxTtyShared&) = delete;
  LinuxTtyShared& operator=(const LinuxTtyShared&) = delete;

  const SerialSettings settings;
  const std::chrono::milliseconds drain_limit;
  const std::shared_ptr<TtyCalls> tty;
  int wake_fd = -1;  // eventfd in every read's poll set; readable once reading has stopped
  std::atomic<bool> reads_stopped{false};

  std::mutex m;
  std::condition_variable handle_closed;
  int handles = 0;  // guarded by m
};

}  // namespace detail

LinuxSerialPort::LinuxSerialPort(int fd, std::string name, std::shared_ptr<detail::LinuxTtyShared> shared)
    : fd_(fd), shared_(std::move(shared)), name_(std::move(name)) {
  std::lock_guard lk(shared_->m);
  ++shared_->handles;
}

LinuxSerialPort::~LinuxSerialPort() {
  {
    std::lock_guard lk(shared_->m);
    if (shared_->handles == 1) {
      // Exclusive mode outlives the descriptor on a tty whose driver keeps it (a PTY keeps
      // it while the other end is open), and would then lock out the next open by a normal
      // user. Output still queued would make the last close wait for it (up to 30 s on an
      // RFCOMM tty without credits): nothing more goes out once the port is let go.
      ::ioctl(fd_, TIOCNXCL);
      shared_->tty->discard_output(fd_);
    }
    ::close(fd_);
    --shared_->handles;
  }
  shared_->handle_closed.notify_all();
}

std::unique_ptr<SerialPort> LinuxSerialPort::try_clone(std::error_code& ec) {
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    ec = last_error();
    return nullptr;
  }
  ec.clear();
  return std::unique_ptr<SerialPort>(new LinuxSerialPort(fd, name_, shared_));
}

SerialIo LinuxSerialPort::read(std::span<uint8_t> buffer) {
  if (shared_->reads_stopped.load()) return {0, std::make_error_code(std::errc::operation_canceled)};
  if (buffer.empty()) return {};
  const auto deadline = Clock::now() + shared_->settings.timeout;
  for (;;) {
    if (auto e = wait_ready(fd_, POLLIN, deadline, shared_->wake_fd)) return {0, e};
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n > 0) return {static_cast<size_t>(n), {}};
    if (n == 0) return {0, std::make_error_code(std::errc::io_error)};  // hung up
    if (errno == EAGAIN || errno == EINTR) continue;  // spurious wake-up: wait out the rest
    return {0, last_error()};
  }
}

SerialIo LinuxSerialPort::write(std::span<const uint8_t> data) {
  if (data.empty()) return {};
  const auto deadline = Clock::now() + shared_->settings.timeout;
  for (;;) {
    if (auto e = wait_ready(fd_, POLLOUT, deadline)) return {0, e};
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n > 0) return {static_cast<size_t>(n), {}};
    if (n < 0 && errno != EAGAIN && errno != EINTR) return {0, last_error()};
  }
}

std::error_code LinuxSerialPort::flush() {
  TtyCalls& tty = *shared_->tty;
  int queued = 0;
  if (auto e = tty.output_queued(fd_, queued)) return e;
  const auto deadline = Clock::now() + shared_->drain_limit + 2 * line_time(shared_->settings, queued);
  while (queued > 0) {
    // A step of a few characters' line time, so a healthy drain is not kept waiting long.
    const auto step = std::clamp<std::chrono::nanoseconds>(line_time(shared_->settings, 8),
                                                           std::chrono::milliseconds(1), std::chrono::milliseconds(20));
    const auto wake = std::min<Clock::time_point>(deadline, Clock::now() + step);
    if (hung_up_within(fd_, wake)) {
      tty.discard_output(fd_);
      return std::make_error_code(std::errc::io_error);
    }
    if (auto e = tty.output_queued(fd_, queued)) return e;
    if (queued > 0 && Clock::now() >= deadline) {
      // The bytes must not go out later, in the middle of whatever is sent next.
      tty.discard_output(fd_);
      return std::make_error_code(std::errc::timed_out);
    }
  }
  return {};
}

bool LinuxSerialPort::stop_readers(std::chrono::milliseconds limit) {
  shared_->reads_stopped.store(true);
  const uint64_t one = 1;
  // An eventfd stays readable until it is read, which nobody does: every poll wakes.
  [[maybe_unused]] const ssize_t n = ::write(shared_->wake_fd, &one, sizeof one);
  std::unique_lock lk(shared_->m);
  return shared_->handle_closed.wait_for(lk, limit, [&] { return shared_->handles <= 1; });
}

LinuxSerialPorts::LinuxSerialPorts(std::filesystem::path sysfs_root) {
  opt_.sysfs_root = std::move(sysfs_root);
}

LinuxSerialPorts::LinuxSerialPorts(LinuxSerialOptions options) : opt_(std::move(options)) {
  if (!opt_.tty) opt_.tty = std::make_shared<TtyCalls>();
}

std::vector<SerialPortInfo> LinuxSerialPorts::list(std::error_code& ec) {
  ec.clear();
  std::vector<SerialPortInfo> out;
  std::error_code e;
  const fs::path top = fs::canonical(opt_.sysfs_root, e);
  if (e) {
    ec = e;
    return out;
  }
  fs::directory_iterator it(opt_.sysfs_root / "class" / "tty", e);
  if (e) {
    ec = e;
    return out;
  }
  for (; it != fs::directory_iterator(); it.increment(e)) {
    const auto kind = tty_kind(it->path(), top);
    if (kind) out.push_back({"/dev/" + it->path().filename().string(), *kind});
  }
  if (e) {
    ec = e;
    out.clear();
    return out;
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

std::optional<SerialPortKind> LinuxSerialPorts::kind_of_device(int fd) const {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return std::nullopt;
  std::error_code e;
  const fs::path top = fs::canonical(opt_.sysfs_root, e);
  if (e) return std::nullopt;
  const auto entry = opt_.sysfs_root / "dev" / "char" /
                     (std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)));
  const fs::path tty = fs::canonical(entry, e);
  if (e) return std::nullopt;  // PTYs, for one, have no entry
  return tty_kind(tty, top);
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
  if (kind_of_device(fd.fd) == SerialPortKind::Bluetooth) {
    // Held exclusively meanwhile, so nobody else takes the connection we wait for. The line
    // settings follow once it is up: RFCOMM passes them to the far end.
    const auto deadline = Clock::now() + opt_.carrier_limit;
    for (;;) {
      bool up = false;
      if (auto e = opt_.tty->carrier(fd.fd, up)) {  // EIO once the tty is hung up
        ec = e;
        return nullptr;
      }
      if (up) break;
      if (Clock::now() >= deadline) {
        ec = std::make_error_code(std::errc::timed_out);
        return nullptr;
      }
      if (hung_up_within(fd.fd, std::min(deadline, Clock::now() + std::chrono::milliseconds(20)))) {
        ec = std::make_error_code(std::errc::io_error);
        return nullptr;
      }
    }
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
  auto shared = std::make_shared<detail::LinuxTtyShared>(settings, opt_.drain_limit, opt_.tty);
  shared->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (shared->wake_fd < 0) {
    ec = last_error();
    return nullptr;
  }
  excl.keep = true;
  return std::unique_ptr<SerialPort>(new LinuxSerialPort(fd.release(), name, std::move(shared)));
}

}  // namespace pelliton
