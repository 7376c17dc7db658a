/*
 * Tests the Linux serial ports: listing, opening and the port's I/O. Listing runs against
 * FakeSysfs, a temporary directory laid out like sysfs, where each tty's kind follows from the bus
 * links of the devices above it. The port tests open one side of a PtyPair through
 * LinuxSerialPorts and talk to it from the other side through a RawTty. The seam tests pass
 * LinuxSerialOptions with a fake sysfs root and a ScriptedTty, so that the output queue's length
 * and the carrier can be scripted to drive flush and the wait for a Bluetooth port's carrier.
 */
#include "linux/serial/serial_ports_linux.hpp"
#include "radio/serial_link.hpp"
#include "radio/transmission.hpp"
#include "support/serial_peer.hpp"
#include "support/wait_until.hpp"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <latch>
#include <thread>

namespace pelliton {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Bytes;
using test::PtyPair;
using test::RawTty;

// A sysfs tree as the kernel lays it out: devices with subsystem links to their bus, and
// class/tty entries linking to the tty inside its device, with `device` pointing back up.
class FakeSysfs {
 public:
  // Every path is built under this temporary directory, which the LinuxSerialPorts under test
  // receives as its sysfs root.
  const fs::path& root() const { return dir_.path(); }

  // A device directory below devices/, on the given bus (empty: none).
  void device(const std::string& rel, const std::string& bus) {
    const fs::path d = root() / "devices" / rel;
    fs::create_directories(d);
    if (!bus.empty()) {
      fs::create_directories(root() / "bus" / bus);
      fs::create_symlink(fs::relative(root() / "bus" / bus, d), d / "subsystem");
    }
  }
  // The dev/char entry of the character device `dev`, for the tty `name` made by tty().
  void char_dev(dev_t dev, const std::string& name) {
    const fs::path d = root() / "dev" / "char";
    fs::create_directories(d);
    fs::create_symlink(fs::relative(fs::canonical(root() / "class" / "tty" / name), d),
                       d / (std::to_string(major(dev)) + ":" + std::to_string(minor(dev))));
  }
  // A tty named `tty` under the device directory `parent` (empty: a virtual tty).
  void tty(const std::string& name, const std::string& parent) {
    const fs::path d = root() / "devices" / (parent.empty() ? "virtual" : parent) / "tty" / name;
    fs::create_directories(d);
    if (!parent.empty()) fs::create_symlink(fs::relative(root() / "devices" / parent, d), d / "device");
    fs::create_directories(root() / "class" / "tty");
    fs::create_symlink(fs::relative(d, root() / "class" / "tty"), root() / "class" / "tty" / name);
  }

 private:
  test::TempDir dir_;
};

// Expected kinds: ttyUSB0, whose own device sits on usb-serial below USB devices, and ttyACM0 are
// Usb; ttyS4 under a PCI device is Pci; ttyS0 under pnp is Other; rfcomm1 below a Bluetooth
// connection and the unconnected rfcomm0 are both Bluetooth. tty0, ptmx and console are left out.
TEST(LinuxSerialPortsList, KindsFromTheBusOfEachDevice) {
  FakeSysfs sys;
  sys.device("pci0000:00", "");
  sys.device("pci0000:00/0000:00:14.0", "pci");
  sys.device("pci0000:00/0000:00:14.0/usb1", "usb");
  sys.device("pci0000:00/0000:00:14.0/usb1/1-1", "usb");
  sys.device("pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0", "usb");
  sys.device("pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/ttyUSB0", "usb-serial");
  sys.tty("ttyUSB0", "pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/ttyUSB0");
  sys.device("pci0000:00/0000:00:14.0/usb1/1-2", "usb");
  sys.device("pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0", "usb");
  sys.tty("ttyACM0", "pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0");
  sys.device("pci0000:00/0000:03:00.0", "pci");
  sys.tty("ttyS4", "pci0000:00/0000:03:00.0");
  sys.device("pnp0", "");
  sys.device("pnp0/00:00", "pnp");
  sys.tty("ttyS0", "pnp0/00:00");
  // A connected RFCOMM tty hangs below its Bluetooth connection, itself on a USB adapter.
  sys.device("pci0000:00/0000:00:14.0/usb1/1-3", "usb");
  sys.device("pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0", "usb");
  sys.device("pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0/bluetooth/hci0", "bluetooth");
  sys.device("pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0/bluetooth/hci0/hci0:12", "bluetooth");
  sys.tty("rfcomm1", "pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0/bluetooth/hci0/hci0:12");
  // A bound RFCOMM tty that is not connected has no device; other virtual ttys are no ports.
  sys.tty("rfcomm0", "");
  sys.tty("tty0", "");
  sys.tty("ptmx", "");
  sys.tty("console", "");

  LinuxSerialPorts ports(sys.root());
  std::error_code ec;
  const auto list = ports.list(ec);
  ASSERT_FALSE(ec) << ec.message();
  std::vector<std::pair<std::string, SerialPortKind>> got;
  for (const auto& p : list) got.emplace_back(p.name, p.kind);
  // Compared as a sequence, so the list must come back in name order: rfcomm before tty, then
  // ttyACM0, ttyS0, ttyS4 and ttyUSB0, since 'A' sorts before 'S' and 'S' before 'U'.
  const std::vector<std::pair<std::string, SerialPortKind>> want = {
      {"/dev/rfcomm0", SerialPortKind::Bluetooth}, {"/dev/rfcomm1", SerialPortKind::Bluetooth},
      {"/dev/ttyACM0", SerialPortKind::Usb},       {"/dev/ttyS0", SerialPortKind::Other},
      {"/dev/ttyS4", SerialPortKind::Pci},         {"/dev/ttyUSB0", SerialPortKind::Usb},
  };
  EXPECT_EQ(got, want);
}

// A root with no sysfs in it gives an empty list with an error set, not just an empty list.
TEST(LinuxSerialPortsList, MissingTreeIsAFailure) {
  test::TempDir empty;
  LinuxSerialPorts ports(empty.path());
  std::error_code ec;
  EXPECT_TRUE(ports.list(ec).empty());
  EXPECT_TRUE(ec);
}

// Runs on the host's own sysfs, which may have no ports at all, so it checks only the names and
// that listing worked.
TEST(LinuxSerialPortsList, RealSysfsListsDevNames) {
  LinuxSerialPorts ports;
  std::error_code ec;
  for (const auto& p : ports.list(ec)) EXPECT_TRUE(p.name.starts_with("/dev/")) << p.name;
  EXPECT_FALSE(ec) << ec.message();
}

// Opens side a of a PTY pair, with listing done through the real sysfs; side b is the far end that
// the tests read and write with RawTty.
class LinuxSerialPortTest : public ::testing::Test {
 protected:
  std::unique_ptr<SerialPort> open_a(std::error_code& ec, SerialSettings s = kiss_serial_settings()) {
    return ports_.open(pty_.a(), s, ec);
  }
  std::unique_ptr<SerialPort> open_a() {
    std::error_code ec;
    auto p = open_a(ec);
    EXPECT_TRUE(p) << ec.message();
    return p;
  }
  // A dynamic_cast to a reference throws std::bad_cast if the port is not a LinuxSerialPort.
  static int fd_of(const std::unique_ptr<SerialPort>& p) {
    return dynamic_cast<LinuxSerialPort&>(*p).native_handle();
  }

  LinuxSerialPorts ports_;
  PtyPair pty_;
};

// With kiss_serial_settings the port must come up at 9600 baud with 8 data bits, no parity and one
// stop bit, and fully raw: no flow control, no input translation or stripping, no canonical mode,
// echo or signals, and no output processing.
TEST_F(LinuxSerialPortTest, OpensRawWithTheLineSettings) {
  auto port = open_a();
  ASSERT_TRUE(port);
  EXPECT_EQ(port->name(), pty_.a());
  termios t{};
  ASSERT_EQ(::tcgetattr(fd_of(port), &t), 0);
  EXPECT_EQ(::cfgetospeed(&t), B9600);
  EXPECT_EQ(::cfgetispeed(&t), B9600);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP), 0u);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);

  SerialSettings s = kiss_serial_settings();
  s.baud = 19200;
  s.stop_bits = 2;
  // The old handle is closed first: the port is opened exclusively, so a second open would fail as
  // busy.
  port.reset();
  std::error_code ec;
  port = open_a(ec, s);
  ASSERT_TRUE(port) << ec.message();
  ASSERT_EQ(::tcgetattr(fd_of(port), &t), 0);
  EXPECT_EQ(::cfgetospeed(&t), B19200);
  EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB), static_cast<tcflag_t>(CS8 | CSTOPB));
}

TEST_F(LinuxSerialPortTest, SettingsTheTtyDoesNotTakeAreRefused) {
  // A PTY always stays 8 bits without parity; the settings are read back, not trusted.
  SerialSettings s = kiss_serial_settings();
  s.data_bits = 7;
  s.parity = Parity::Even;
  std::error_code ec;
  // The PTY stays at 8 bits with no parity, so the read-back differs and the open fails with
  // invalid_argument; a plain open afterwards still works.
  EXPECT_FALSE(open_a(ec, s));
  EXPECT_EQ(ec, std::errc::invalid_argument);
  EXPECT_TRUE(open_a());
}

TEST_F(LinuxSerialPortTest, RefusesWhatIsNoUsablePort) {
  std::error_code ec;
  // A missing path gives no_such_file_or_directory. /dev/null opens but is not a tty, so it gives
  // inappropriate_io_control_operation.
  EXPECT_FALSE(ports_.open(pty_.a() + "-missing", kiss_serial_settings(), ec));
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(ports_.open("/dev/null", kiss_serial_settings(), ec));
  EXPECT_EQ(ec, std::errc::inappropriate_io_control_operation);

  SerialSettings odd = kiss_serial_settings();
  // A baud rate with no termios constant, and a 9-bit word, are both refused with
  // invalid_argument.
  odd.baud = 12345;
  EXPECT_FALSE(open_a(ec, odd));
  EXPECT_EQ(ec, std::errc::invalid_argument);
  odd = kiss_serial_settings();
  odd.data_bits = 9;
  EXPECT_FALSE(open_a(ec, odd));
  EXPECT_EQ(ec, std::errc::invalid_argument);
  // A refused open leaves the port free.
  EXPECT_TRUE(open_a());
}

TEST_F(LinuxSerialPortTest, ExclusiveUntilTheLastHandleCloses) {
  auto first = open_a();
  ASSERT_TRUE(first);
  std::error_code ec;
  // The clone shares the exclusive hold: a new open is refused as busy while either handle is
  // open.
  auto second = first->try_clone(ec);
  ASSERT_TRUE(second) << ec.message();
  EXPECT_EQ(second->name(), pty_.a());
  EXPECT_FALSE(open_a(ec));
  EXPECT_EQ(ec, std::errc::device_or_resource_busy);
#ifdef TIOCGEXCL
  int excl = 0;
  // Where the platform has TIOCGEXCL, it reads the exclusive flag directly.
  ASSERT_EQ(::ioctl(fd_of(first), TIOCGEXCL, &excl), 0);
  EXPECT_EQ(excl, 1);
#endif
  // Closing the first handle alone does not free the port, because the clone still holds it.
  first.reset();
  EXPECT_FALSE(open_a(ec));
  second.reset();
#ifdef TIOCGEXCL
  // The PTY keeps the tty alive; exclusive mode must not outlive our handles on it.
  {
    // A plain open of side a, used only to read the flag.
    RawTty probe(pty_.a());
    ASSERT_EQ(::ioctl(probe.fd(), TIOCGEXCL, &excl), 0);
    EXPECT_EQ(excl, 0);
  }
#endif
  EXPECT_TRUE(open_a());
}

TEST_F(LinuxSerialPortTest, ReadReturnsWhatArrivedOrTimesOut) {
  auto port = open_a();
  ASSERT_TRUE(port);
  RawTty far(pty_.b());
  uint8_t buf[512];

  // With nothing sent, a read waits out its limit of about 200 ms (190 allows for slack) and
  // reports a time-out with no bytes.
  const auto t0 = std::chrono::steady_clock::now();
  SerialIo io = port->read(buf);
  EXPECT_TRUE(io.timed_out()) << io.error.message();
  EXPECT_EQ(io.bytes, 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(190));

  far.write_all({1, 2, 3});
  io = port->read(buf);
  ASSERT_FALSE(io.error) << io.error.message();
  EXPECT_EQ(Bytes(buf, buf + io.bytes), (Bytes{1, 2, 3}));

  // Never more than the buffer holds.
  far.write_all(Bytes(100, 7));
  size_t total = 0;
  // 100 bytes through a 10-byte buffer take at least ten reads; up to 20 tries leave room for
  // reads that time out or return fewer bytes.
  for (int i = 0; i < 20 && total < 100; ++i) {
    io = port->read(std::span<uint8_t>(buf, 10));
    if (io.timed_out()) continue;
    ASSERT_FALSE(io.error);
    ASSERT_LE(io.bytes, 10u);
    total += io.bytes;
  }
  EXPECT_EQ(total, 100u);
}

TEST_F(LinuxSerialPortTest, WriteAndFlushReachTheFarEnd) {
  auto port = open_a();
  ASSERT_TRUE(port);
  RawTty far(pty_.b());
  // Includes CR, LF and NUL, which a cooked tty would change; they must arrive unchanged.
  const Bytes data = {0xC0, 0x00, 0x11, 0x0A, 0x0D, 0x00, 0xFF, 0xC0};
  const SerialIo io = port->write(data);
  ASSERT_FALSE(io.error) << io.error.message();
  EXPECT_EQ(io.bytes, data.size());
  EXPECT_FALSE(port->flush());
  EXPECT_EQ(far.read_some(data.size(), std::chrono::seconds(5)), data);
}

TEST_F(LinuxSerialPortTest, CloneWorksOnAfterTheFirstHandleCloses) {
  auto first = open_a();
  ASSERT_TRUE(first);
  std::error_code ec;
  auto second = first->try_clone(ec);
  ASSERT_TRUE(second);
  first.reset();
  RawTty far(pty_.b());
  far.write_all({9, 8});
  uint8_t buf[16];
  SerialIo io;
  // Up to ten reads, since each one may time out before the bytes arrive.
  for (int i = 0; i < 10 && io.bytes == 0; ++i) io = second->read(buf);
  ASSERT_FALSE(io.error) << io.error.message();
  EXPECT_EQ(Bytes(buf, buf + io.bytes), (Bytes{9, 8}));
  EXPECT_EQ(second->write(Bytes{5}).bytes, 1u);
  EXPECT_EQ(far.read_some(1, std::chrono::seconds(5)), Bytes{5});
}

TEST_F(LinuxSerialPortTest, WriteIsBoundedWhenTheFarEndReadsNothing) {
  auto port = open_a();
  ASSERT_TRUE(port);
  RawTty far(pty_.b());  // open, but never read
  const Bytes chunk(4096, 0x55);
  SerialIo io;
  size_t total = 0;
  // The far end never reads, so the PTY's buffer fills and a write must end with a time-out
  // instead of blocking; the 10,000 chunks only bound the loop.
  for (int i = 0; i < 10'000 && !io.error; ++i) {
    io = port->write(chunk);
    total += io.bytes;
  }
  EXPECT_TRUE(io.timed_out()) << io.error.message() << " after " << total << " bytes";
}

TEST_F(LinuxSerialPortTest, FarEndGoneIsAnErrorNotATimeOut) {
  auto port = open_a();
  ASSERT_TRUE(port);
  // Closes the far side.
  pty_.stop();
  uint8_t buf[16];
  SerialIo io = port->read(buf);
  // Up to ten reads may still time out before the hang-up shows.
  for (int i = 0; i < 10 && io.timed_out(); ++i) io = port->read(buf);
  EXPECT_TRUE(io.error);
  EXPECT_FALSE(io.timed_out());
  io = port->write(Bytes{1});
  EXPECT_TRUE(io.error);
  EXPECT_FALSE(io.timed_out());
}

TEST_F(LinuxSerialPortTest, StopReadersWakesEveryReadAndWaitsForTheOtherHandles) {
  auto first = open_a();
  ASSERT_TRUE(first);
  std::error_code ec;
  std::unique_ptr<SerialPort> second = first->try_clone(ec);
  ASSERT_TRUE(second);
  RawTty far(pty_.b());

  // woke tells the main thread that the blocked read has returned. let_go keeps the clone open
  // until the main thread has seen stop_readers fail because of it.
  std::atomic<bool> woke{false};
  std::latch let_go(1);
  std::thread reader([&] {
    uint8_t buf[16];
    SerialIo io;
    do io = second->read(buf);  // each read waits 200 ms at most
    while (io.timed_out());
    // The woken read reports operation_canceled, not a time-out.
    EXPECT_EQ(io.error, std::errc::operation_canceled);
    woke = true;
    // Every later read fails at once, though data are waiting.
    far.write_all({1});
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(second->read(buf).error, std::errc::operation_canceled);
    let_go.wait();
    second.reset();
  });
  std::this_thread::sleep_for(50ms);  // the reader waits inside a read
  // stop_readers wakes the reads, then waits up to 60 ms for the other handles to close. The clone
  // is still open, so it returns false.
  EXPECT_FALSE(first->stop_readers(60ms));  // the other handle is still open
  for (int i = 0; i < 500 && !woke; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(woke);
  let_go.count_down();
  // Once the clone is gone, stop_readers succeeds.
  EXPECT_TRUE(first->stop_readers(5s));
  reader.join();
  // Writes go on.
  EXPECT_EQ(first->write(Bytes{7}).bytes, 1u);
  EXPECT_EQ(far.read_some(1, 5s), Bytes{7});
  first.reset();
  EXPECT_TRUE(open_a());
}

// Driver calls with a script: the output queue's length over successive asks, the carrier.
class ScriptedTty : public TtyCalls {
 public:
  // Defaults are an empty output queue and the carrier up, so a port built with this class behaves
  // like a plain one until a test replaces a script.
  std::function<std::error_code(int&)> queue = [](int& n) {
    n = 0;
    return std::error_code{};
  };
  std::function<std::error_code(bool&)> carrier_up = [](bool& up) {
    up = true;
    return std::error_code{};
  };
  // Atomics, because the test reads them while the port under test calls in, in one case from
  // another thread.
  std::atomic<int> discards{0};
  std::atomic<int> carrier_asks{0};

  std::error_code output_queued(int, int& bytes) override { return queue(bytes); }
  std::error_code carrier(int, bool& up) override {
    ++carrier_asks;
    return carrier_up(up);
  }
  // Counts each call, then performs the real discard.
  std::error_code discard_output(int fd) override {
    ++discards;
    return TtyCalls::discard_output(fd);
  }
};

class LinuxSerialSeamTest : public ::testing::Test {
 protected:
  // The options share tty_, so a script changed on tty_ later still reaches every LinuxSerialPorts
  // built from options_.
  LinuxSerialSeamTest() {
    options_.sysfs_root = sys_.root();
    options_.tty = tty_;
  }
  // Makes the PTY count as a bound RFCOMM tty: its device number leads to rfcomm0.
  void pty_is_rfcomm() {
    struct stat st {};
    ASSERT_EQ(::stat(pty_.a().c_str(), &st), 0);
    sys_.tty("rfcomm0", "");
    sys_.char_dev(st.st_rdev, "rfcomm0");
  }

  FakeSysfs sys_;
  std::shared_ptr<ScriptedTty> tty_ = std::make_shared<ScriptedTty>();
  LinuxSerialOptions options_;
  PtyPair pty_;
};

TEST_F(LinuxSerialSeamTest, FlushWaitsForTheQueueWithinItsLimitAndDiscardsAtTheLimit) {
  // "drains" reports 40, 20 and then 0 on successive asks, so flush returns without discarding.
  // "stalls" stays at 100 until the 150 ms drain limit, then flush discards the output once and
  // returns timed_out. "driver fails" returns io_error at the first ask, with no discard.
  struct Case {
    const char* name;
    std::function<std::error_code(int&)> queue;
    std::error_code want;
    bool discarded;
    std::chrono::milliseconds limit;  // only a stall waits it out: the others never reach it
  } cases[] = {
      {"drains", [n = 60](int& q) mutable { q = n = std::max(0, n - 20); return std::error_code{}; }, {}, false, 60s},
      {"stalls", [](int& q) { q = 100; return std::error_code{}; }, std::make_error_code(std::errc::timed_out), true,
       150ms},
      {"driver fails", [](int& q) { q = 0; return std::make_error_code(std::errc::io_error); },
       std::make_error_code(std::errc::io_error), false, 60s},
  };
  for (auto& c : cases) {
    tty_->queue = c.queue;
    // Reset for each case, since tty_ outlives the loop.
    tty_->discards = 0;
    options_.drain_limit = c.limit;
    LinuxSerialPorts ports(options_);
    std::error_code ec;
    auto port = ports.open(pty_.a(), kiss_serial_settings(), ec);
    ASSERT_TRUE(port) << ec.message();
    ASSERT_EQ(port->write(Bytes{1, 2, 3}).bytes, 3u);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(port->flush(), c.want) << c.name;
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(tty_->discards.load(), c.discarded ? 1 : 0) << c.name;
    if (c.discarded) {
      // A stall must wait out the full limit before giving up.
      EXPECT_GE(took, c.limit) << c.name;
    }
  }
}

TEST_F(LinuxSerialSeamTest, AStalledDrainFailsTheFramesWriteAndLetsThePortGo) {
  tty_->queue = [](int& q) {
    q = 803;  // a 400-byte frame, KISS-framed at its largest
    return std::error_code{};
  };
  // With a 100 ms limit the queue never drains, so serial_write reports failure instead of
  // hanging.
  options_.drain_limit = 100ms;
  LinuxSerialPorts ports(options_);
  std::error_code ec;
  auto port = std::make_shared<LockedSerialPort>(ports.open(pty_.a(), kiss_serial_settings(), ec));
  ASSERT_TRUE(port->port) << ec.message();
  EXPECT_FALSE(serial_write(port, kiss_encode(Bytes(400, 0xC0))));
  // Dropping the last reference closes the port. A plain open without the script then succeeds, so
  // the failed write left no exclusive hold behind.
  port.reset();
  EXPECT_TRUE(LinuxSerialPorts().open(pty_.a(), kiss_serial_settings(), ec)) << ec.message();
}

TEST_F(LinuxSerialSeamTest, BluetoothPortOpensOnlyOnceItsCarrierIsUp) {
  pty_is_rfcomm();
  struct Case {
    const char* name;
    int asks_before_up;  // -1: never
    std::error_code fails;
    std::error_code want;
    std::chrono::milliseconds limit;  // only "never up" waits it out: the others never reach it
  } cases[] = {
      {"up at once", 0, {}, {}, 60s},
      {"up after a while", 5, {}, {}, 60s},
      {"never up", -1, {}, std::make_error_code(std::errc::timed_out), 300ms},
      {"hung up", -1, std::make_error_code(std::errc::io_error), std::make_error_code(std::errc::io_error), 60s},
  };
  for (const auto& c : cases) {
    tty_->carrier_asks = 0;
    options_.carrier_limit = c.limit;
    // asks counts calls within one case; with -1 the && short-circuits and nothing is counted. For
    // 5, asks 0 to 4 give down and the sixth call gives up, hence the carrier_asks of 6 checked
    // below. c is captured by reference, which holds because each open ends within its iteration.
    tty_->carrier_up = [&c, asks = 0](bool& up) mutable {
      up = c.asks_before_up >= 0 && asks++ >= c.asks_before_up;
      return c.fails;
    };
    LinuxSerialPorts ports(options_);
    std::error_code ec;
    const auto t0 = std::chrono::steady_clock::now();
    auto port = ports.open(pty_.a(), kiss_serial_settings(), ec);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(ec, c.want) << c.name << ": " << ec.message();
    EXPECT_EQ(static_cast<bool>(port), !c.want) << c.name;
    if (c.asks_before_up > 0) {
      EXPECT_EQ(tty_->carrier_asks.load(), c.asks_before_up + 1) << c.name;
    }
    // Only a carrier that never comes up waits out the whole limit.
    if (c.want == std::errc::timed_out) {
      EXPECT_GE(took, c.limit) << c.name;
    }
    // Whatever the outcome, a port given up on is left free.
    port.reset();
    std::error_code plain_ec;
    EXPECT_TRUE(LinuxSerialPorts().open(pty_.a(), kiss_serial_settings(), plain_ec)) << c.name << ": " << plain_ec.message();
  }
}

TEST_F(LinuxSerialSeamTest, AHangUpWhileWaitingForTheCarrierEndsTheWait) {
  pty_is_rfcomm();
  // Far beyond the test: an open that ended by its limit would say timed_out.
  options_.carrier_limit = 60s;
  tty_->carrier_up = [](bool& up) {
    up = false;
    return std::error_code{};
  };
  LinuxSerialPorts ports(options_);
  std::thread hang_up([&] {
    // Once the carrier has been asked for, the open is waiting for it.
    test::wait_until([&] { return tty_->carrier_asks.load() > 0; }, 60s);
    // Closing the far end hangs up the tty; the open must notice and end with io_error long before
    // the 60 s limit.
    pty_.stop();
  });
  std::error_code ec;
  EXPECT_FALSE(ports.open(pty_.a(), kiss_serial_settings(), ec));
  EXPECT_EQ(ec, std::errc::io_error) << ec.message();
  hang_up.join();
}

// Without pty_is_rfcomm the PTY is not a Bluetooth port, so the open succeeds with the carrier
// down and never asks for it.
TEST_F(LinuxSerialSeamTest, OtherPortsNeverWaitForACarrier) {
  tty_->carrier_up = [](bool& up) {
    up = false;
    return std::error_code{};
  };
  LinuxSerialPorts ports(options_);
  std::error_code ec;
  EXPECT_TRUE(ports.open(pty_.a(), kiss_serial_settings(), ec)) << ec.message();
  EXPECT_EQ(tty_->carrier_asks.load(), 0);
}

}  // namespace
}  // namespace pelliton
