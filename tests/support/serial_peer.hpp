#pragma once
// Real peers for serial tests: a kernel PTY pair made by socat (one end for the code under
// test, the other for the test to play the TNC), plain termios access to a tty, and a
// bounded wait on a link's event channel.
#include "radio/radio_link_event.hpp"
#include "radio/radio_types.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace pelliton::test {

using Bytes = std::vector<uint8_t>;

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/pelliton-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// socat joining two raw PTYs whose slave ends appear as the links a() and b().
class PtyPair {
 public:
  PtyPair() : a_(dir_.path() / "a"), b_(dir_.path() / "b") {
    const std::string ea = "pty,raw,echo=0,link=" + a_.string();
    const std::string eb = "pty,raw,echo=0,link=" + b_.string();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // Dies with the test even if the test itself crashes.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      ::execl("/usr/bin/socat", "socat", ea.c_str(), eb.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 500; ++i) {
      if (std::filesystem::exists(a_) && std::filesystem::exists(b_)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop();
    throw std::runtime_error("socat did not make its PTYs");
  }
  ~PtyPair() { stop(); }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  std::string a() const { return a_.string(); }
  std::string b() const { return b_.string(); }

  // Ends socat: both PTY masters close, so whoever holds a slave end sees a hang-up.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  TempDir dir_;
  std::filesystem::path a_, b_;
  pid_t pid_ = -1;
};

// A tty opened raw and non-blocking with plain termios, playing the far end.
class RawTty {
 public:
  explicit RawTty(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error("cannot open " + path);
    termios t{};
    ::tcgetattr(fd_, &t);
    ::cfmakeraw(&t);
    ::cfsetspeed(&t, B9600);
    ::tcsetattr(fd_, TCSANOW, &t);
  }
  ~RawTty() { close(); }
  RawTty(const RawTty&) = delete;
  RawTty& operator=(const RawTty&) = delete;

  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void write_all(const Bytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, 5000) <= 0) throw std::runtime_error("far end write stalled");
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n > 0) done += static_cast<size_t>(n);
    }
  }

  // Reads until `want` bytes have arrived or the limit passes; returns what arrived.
  Bytes read_some(size_t want, std::chrono::milliseconds limit) {
    Bytes out;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (out.size() < want) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      uint8_t buf[4096];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n > 0) out.insert(out.end(), buf, buf + n);
      if (n == 0) break;
    }
    return out;
  }

 private:
  int fd_;
};

// The open port behind a serial link's lock.
inline SerialPort& port_of(RadioLink& link) {
  const auto* serial = link.writer.serial();
  if (!serial || !serial->port || !serial->port->port) throw std::logic_error("not an open serial link");
  return *serial->port->port;
}

// The next event within the limit: Event, or Closed (every sender gone), or Timeout.
struct NextEvent {
  enum class Got { Event, Closed, Timeout } got = Got::Timeout;
  RadioLinkEvent event;
};

inline NextEvent next_event(RadioEventReceiver& rx, std::chrono::milliseconds limit) {
  asio::io_context io;
  asio::cancellation_signal cancel;
  NextEvent out;
  bool done = false;
  rx.async_receive(asio::bind_cancellation_slot(
      cancel.slot(), asio::bind_executor(io, [&](asio::error_code ec, std::optional<RadioLinkEvent> v) {
        done = true;
        if (ec) return;
        if (v) {
          out.got = NextEvent::Got::Event;
          out.event = std::move(*v);
        } else {
          out.got = NextEvent::Got::Closed;
        }
      })));
  io.run_for(limit);
  if (!done) {
    cancel.emit(asio::cancellation_type::all);
    io.restart();
    io.run();
  }
  return out;
}

}  // namespace pelliton::test
