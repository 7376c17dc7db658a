// Runs under radio/direwolf/run_pair.sh, which hands over the host ends of the serial
// lines of two Dire Wolf TNCs that hear each other over a simulated radio channel.
#include "linux/serial/serial_ports_linux.hpp"
#include "radio/serial_link.hpp"
#include "support/serial_peer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace pelliton {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::NextEvent;
using test::next_event;
using test::port_of;
using test::RawTty;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// An AX.25 UI frame, as a TNC carries it (Dire Wolf checks the address field).
Bytes ui_frame(const std::string& src, uint8_t ssid, const std::string& info) {
  Bytes f;
  auto addr = [&](std::string call, uint8_t id, bool last, uint8_t high) {
    call.resize(6, ' ');
    for (const char c : call) f.push_back(static_cast<uint8_t>(c << 1));
    f.push_back(static_cast<uint8_t>(high | (id << 1) | (last ? 1 : 0)));
  };
  addr("APZ001", 0, false, 0xE0);
  addr(src, ssid, true, 0x60);
  f.push_back(0x03);
  f.push_back(0xF0);
  f.insert(f.end(), info.begin(), info.end());
  return f;
}

// Releases the link as the controller does and waits for its reader to let the port go,
// so that the next test can open it.
void release(RadioLink& link) {
  link.stop->store(true);
  while (next_event(link.events, 5s).got == NextEvent::Got::Event) {
  }
  drop_radio_link(link);
}

bool contains(const Bytes& hay, const Bytes& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

class DireWolfPair : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = env("DW_A_PORT");
    b_ = env("DW_B_PORT");
    if (a_.empty() || b_.empty()) GTEST_SKIP() << "run under tests/radio/direwolf/run_pair.sh";
  }
  std::string a_, b_;
  LinuxSerialPorts ports_;
};

TEST_F(DireWolfPair, FrameSentByTheLinkComesOutOfTheOtherTnc) {
  auto link = serial_link_open(ports_, a_);
  ASSERT_TRUE(link);
  RawTty far(b_);
  // FEND and FESC in the content exercise the escaping on both serial lines.
  const Bytes frame = ui_frame("N0CALL", 1, "to B \xC0 \xDB\xDC end");
  const Bytes wire = kiss_encode(frame);
  size_t done = 0;
  while (done < wire.size()) {
    const SerialIo io = port_of(*link).write(std::span(wire).subspan(done));
    ASSERT_FALSE(io.error) << io.error.message();
    done += io.bytes;
  }
  ASSERT_FALSE(port_of(*link).flush());

  // Dire Wolf hands received frames to its host as data frames on TNC port 0, which is
  // exactly this encoding: the frame came through byte for byte.
  Bytes got;
  const auto end = std::chrono::steady_clock::now() + 15s;
  while (!contains(got, wire) && std::chrono::steady_clock::now() < end) {
    const Bytes more = far.read_some(1, 500ms);
    got.insert(got.end(), more.begin(), more.end());
  }
  EXPECT_TRUE(contains(got, wire)) << "got " << got.size() << " bytes";
  release(*link);
}

TEST_F(DireWolfPair, FrameInjectedAtTheOtherTncArrivesAsData) {
  auto link = serial_link_open(ports_, a_);
  ASSERT_TRUE(link);
  RawTty far(b_);
  const Bytes frame = ui_frame("N0CALL", 2, "to A \xDB\xDD \xC0!");
  // Written by hand here, not with the code under test.
  Bytes wire = {0xC0, 0x00};
  for (const uint8_t b : frame) {
    if (b == 0xC0) {
      wire.insert(wire.end(), {0xDB, 0xDC});
    } else if (b == 0xDB) {
      wire.insert(wire.end(), {0xDB, 0xDD});
    } else {
      wire.push_back(b);
    }
  }
  wire.push_back(0xC0);
  far.write_all(wire);

  const NextEvent e = next_event(link->events, 15s);
  ASSERT_EQ(e.got, NextEvent::Got::Event);
  EXPECT_EQ(e.event, RadioLinkEvent::data(frame));
  release(*link);
}

}  // namespace
}  // namespace pelliton
