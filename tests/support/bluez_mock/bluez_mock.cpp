/*
 * Runs a private D-Bus daemon and a python-dbusmock BlueZ template as child processes, so tests
 * can drive a fake Bluetooth stack. The constructor starts dbus-daemon, reads its address, points
 * DBUS_SYSTEM_BUS_ADDRESS at it through a ScopedEnv and connects. start_bluez then launches the
 * mock on that bus and waits until it owns org.bluez. Each remaining method makes one call on the
 * mock's control interface with a ten-second limit, and throws while no mock is running. Teardown
 * runs proxy, connection, mock, bus, environment, then temporary directory, in both the
 * constructor's failure path and the destructor.
 */
#include "bluez_mock/bluez_mock.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

// The process environment passed to execve, so children see DBUS_SYSTEM_BUS_ADDRESS once it is
// set.
extern char** environ;

namespace pelliton::test {

namespace {

// The mock template's own interface for setting up and inspecting fake devices.
constexpr const char* kControl = "org.pelliton.BluezMock";
constexpr auto kCallLimit = std::chrono::seconds(10);

// Starts a child that ends with this thread, even when the test process dies without its
// destructors (a crash, a sanitizer's report), so that no bus or mock is left behind.
pid_t spawn(const std::vector<std::string>& argv, int out_fd, const std::string& err_path) {
  // execve wants mutable char pointers ending in a null; the strings in argv outlive the call.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Without an fd for stdout, the child's output goes to /dev/null.
  const int out = out_fd >= 0 ? out_fd : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // stderr is appended to a log file, which start_bluez points to when the mock ends at start.
  const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // Taken before fork, so the child can tell whether its parent ended before the death signal was
  // armed.
  const pid_t parent = ::getpid();
  // If either descriptor failed to open, no child is forked and pid stays -1.
  pid_t pid = (out < 0 || err < 0) ? -1 : ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) ::_exit(127);
    // dup2 gives descriptors without O_CLOEXEC, so stdout and stderr survive the exec while the
    // originals close.
    if (::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
    ::execve(args[0], args.data(), environ);
    ::_exit(127);
  }
  // Closes only what this call opened; a caller's out_fd stays the caller's to close.
  if (out >= 0 && out != out_fd) ::close(out);
  if (err >= 0) ::close(err);
  if (pid < 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

// Stops a child: SIGTERM, then SIGKILL if it has not ended within two seconds.
void stop_child(pid_t& pid) {
  // A pid of zero or below has nothing to stop, so calling this again after the child is gone does
  // nothing.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // 200 polls 10 ms apart make the two seconds before SIGKILL.
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

// Reads one byte at a time so nothing past the newline is consumed, polling in 100 ms slices until
// the limit.
std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    const auto n = ::read(fd, &c, 1);
    // End of file or a read error falls through to the same error as a timeout.
    if (n <= 0) break;
    if (c == '\n') return line;
    line += c;
  }
  throw std::runtime_error("dbus-daemon did not print its address");
}

}  // namespace

// Remembers any earlier value so the destructor can put it back; a nullopt value unsets the
// variable for the object's lifetime.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

BluezMock::BluezMock(Options options) {
  // sdbus-c++ builds every Variant on one process-wide pseudo connection, made on first use
  // behind a function-local static. Making it here, before the code under test starts its
  // bus thread, spares ThreadSanitizer a false report: the static's guard is checked inside
  // the uninstrumented library, so a first use on this thread after that thread had started
  // looks like a race.
  { const sdbus::Variant first(true); }
  // A fresh directory per mock holds the daemon's and the mock's logs and is removed at teardown.
  char tmpl[] = "/tmp/pelliton-bluez-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
  try {
    int fds[2];
    // The parent closes its write end after spawning, so the read end sees end of file if the
    // daemon dies before printing.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    try {
      bus_pid_ = spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address"}, fds[1],
                       dir_ + "/dbus-daemon.log");
    } catch (...) {
      ::close(fds[0]);
      ::close(fds[1]);
      throw;
    }
    ::close(fds[1]);
    try {
      // --print-address makes the daemon write its address as one line on the pipe.
      address_ = read_line(fds[0], std::chrono::seconds(10));
    } catch (...) {
      ::close(fds[0]);
      throw;
    }
    ::close(fds[0]);
    // A session-type daemon stands in for the system bus. Code that connects to the system bus,
    // and the mock started with --system, both reach it through this variable.
    env_ = std::make_unique<ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS", address_);
    // The fixture's own connection, used to wait for the mock and to make the control calls.
    conn_ = sdbus::createSessionBusConnectionWithAddress(address_);
    if (options.bluez) start_bluez(options.adapter);
  } catch (...) {
    // Undoes in reverse whatever was done before the throw; each step does nothing when its part
    // was never made.
    root_.reset();
    conn_.reset();
    stop_child(mock_pid_);
    stop_child(bus_pid_);
    env_.reset();
    std::filesystem::remove_all(dir_);
    throw;
  }
}

BluezMock::~BluezMock() {
  root_.reset();
  conn_.reset();
  stop_child(mock_pid_);
  stop_child(bus_pid_);
  env_.reset();
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void BluezMock::start_bluez(bool adapter) {
  // Only one mock at a time; crash_bluez clears mock_pid_, so a later start is allowed.
  if (mock_pid_ > 0) throw std::runtime_error("the BlueZ mock runs already");
  if (!conn_) throw std::runtime_error("the bus is gone");
  std::vector<std::string> argv = {"/usr/bin/python3", "-m", "dbusmock", "--system", "-t", PELLITON_BLUEZ_MOCK_TEMPLATE,
                                   "-l", dir_ + "/mock.log"};
  // The -p parameters ask the template to start without an adapter.
  if (!adapter) {
    argv.push_back("-p");
    argv.push_back("{\"adapter\": false}");
  }
  mock_pid_ = spawn(argv, -1, dir_ + "/mock.err");
  auto bus = sdbus::createProxy(*conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  // Polls every 20 ms, for up to 20 seconds, until the mock owns the org.bluez name.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    bool owned = false;
    bus->callMethod("NameHasOwner").onInterface("org.freedesktop.DBus").withArguments(std::string("org.bluez"))
        .storeResultsTo(owned);
    if (owned) break;
    // A mock that exits during start-up is reaped and reported with its error log instead of being
    // waited out.
    if (::waitpid(mock_pid_, nullptr, WNOHANG) == mock_pid_) {
      mock_pid_ = -1;
      throw std::runtime_error("the BlueZ mock ended at start; see " + dir_ + "/mock.err");
    }
    if (std::chrono::steady_clock::now() > until) throw std::runtime_error("the BlueZ mock did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Every control call goes through this proxy on the mock's root object.
  root_ = sdbus::createProxy(*conn_, "org.bluez", "/");
}

void BluezMock::crash_bluez() {
  // Dropping the proxy makes root() throw until start_bluez runs again.
  root_.reset();
  if (mock_pid_ > 0) {
    ::kill(mock_pid_, SIGKILL);
    ::waitpid(mock_pid_, nullptr, 0);
    mock_pid_ = -1;
  }
}

sdbus::IProxy& BluezMock::root() {
  if (!root_) throw std::runtime_error("no BlueZ mock running");
  return *root_;
}

std::string BluezMock::add_radio(const std::string& address, const std::string& name, bool advertise, bool foreign,
                                 const std::string& adapter) {
  // advertise and foreign travel as a map from string to variant.
  std::map<std::string, sdbus::Variant> options{{"advertise", sdbus::Variant(advertise)},
                                                {"foreign", sdbus::Variant(foreign)}};
  sdbus::ObjectPath path;
  root().callMethod("AddRadio").onInterface(kControl).withTimeout(kCallLimit)
      .withArguments(adapter, address, name, options).storeResultsTo(path);
  return path;
}

std::string BluezMock::add_device(const std::string& address, const std::string& name,
                                  std::vector<std::string> uuids, const std::string& adapter) {
  sdbus::ObjectPath path;
  root().callMethod("AddDevice").onInterface(kControl).withTimeout(kCallLimit)
      .withArguments(adapter, address, name, uuids).storeResultsTo(path);
  return path;
}

std::string BluezMock::add_adapter(const std::string& name) {
  sdbus::ObjectPath path;
  root().callMethod("AddAdapter").onInterface(kControl).withTimeout(kCallLimit).withArguments(name)
      .storeResultsTo(path);
  return path;
}

std::vector<std::string> BluezMock::add_devices(uint32_t first, uint32_t count, const std::string& adapter) {
  std::vector<std::string> out;
  root().callMethod("AddDevices").onInterface(kControl).withTimeout(kCallLimit).withArguments(adapter, first, count)
      .storeResultsTo(out);
  return out;
}

void BluezMock::remove_devices(const std::vector<std::string>& addresses) {
  root().callMethod("RemoveDevices").onInterface(kControl).withTimeout(kCallLimit).withArguments(addresses);
}

void BluezMock::set_behaviour(const std::string& target, const std::string& method, const std::string& behaviour) {
  root().callMethod("SetBehaviour").onInterface(kControl).withTimeout(kCallLimit)
      .withArguments(target, method, behaviour);
}

std::vector<std::vector<uint8_t>> BluezMock::written(const std::string& address) {
  std::vector<std::vector<uint8_t>> out;
  root().callMethod("Written").onInterface(kControl).withTimeout(kCallLimit).withArguments(address)
      .storeResultsTo(out);
  return out;
}

void BluezMock::notify(const std::string& address, const std::vector<uint8_t>& value) {
  root().callMethod("Notify").onInterface(kControl).withTimeout(kCallLimit).withArguments(address, value);
}

void BluezMock::send_frame(const std::string& address, const std::vector<uint8_t>& frame, uint32_t chunk) {
  root().callMethod("SendFrame").onInterface(kControl).withTimeout(kCallLimit).withArguments(address, frame, chunk);
}

void BluezMock::change_value(const std::string& address, const std::string& uuid,
                             const std::vector<uint8_t>& value) {
  root().callMethod("ChangeValue").onInterface(kControl).withTimeout(kCallLimit).withArguments(address, uuid, value);
}

std::vector<std::string> BluezMock::calls(const std::string& target) {
  std::vector<std::string> out;
  root().callMethod("Calls").onInterface(kControl).withTimeout(kCallLimit).withArguments(target).storeResultsTo(out);
  return out;
}

void BluezMock::connect_device(const std::string& address) {
  root().callMethod("ConnectDevice").onInterface(kControl).withTimeout(kCallLimit).withArguments(address);
}

void BluezMock::drop_link(const std::string& address) {
  root().callMethod("DropLink").onInterface(kControl).withTimeout(kCallLimit).withArguments(address);
}

void BluezMock::remove_device(const std::string& address) {
  root().callMethod("RemoveDevice").onInterface(kControl).withTimeout(kCallLimit).withArguments(address);
}

bool BluezMock::is_connected(const std::string& address) {
  bool b = false;
  root().callMethod("IsConnected").onInterface(kControl).withTimeout(kCallLimit).withArguments(address)
      .storeResultsTo(b);
  return b;
}

bool BluezMock::is_discovering(const std::string& adapter) {
  bool b = false;
  root().callMethod("IsDiscovering").onInterface(kControl).withTimeout(kCallLimit).withArguments(adapter)
      .storeResultsTo(b);
  return b;
}

bool BluezMock::is_notifying(const std::string& address) {
  bool b = false;
  root().callMethod("IsNotifying").onInterface(kControl).withTimeout(kCallLimit).withArguments(address)
      .storeResultsTo(b);
  return b;
}

// Drops the proxy and the connection before killing the daemon. mock_pid_ is left set, so the
// destructor still stops the mock.
void BluezMock::kill_bus() {
  root_.reset();
  conn_.reset();
  if (bus_pid_ > 0) {
    ::kill(bus_pid_, SIGKILL);
    ::waitpid(bus_pid_, nullptr, 0);
    bus_pid_ = -1;
  }
}

}  // namespace pelliton::test
