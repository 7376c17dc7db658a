#include "linux/serial/serial_ports_linux.hpp"
#include "radio/serial_link.hpp"
#include "support/serial_peer.hpp"

#include <gtest/gtest.h>

namespace pelliton {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::NextEvent;
using test::next_event;
using test::PtyPair;
using test::port_of;
using test::RawTty;
using Got = NextEvent::Got;

class SerialLinkTest : public ::testing::Test {
 protected:
  RadioLink open_link() {
    auto link = serial_link_open(ports_, pty_.a());
    if (!link) throw std::runtime_error("serial link did not open");
    return std::move(*link);
  }

  // A link put together as serial_link_open does, but whose reads wait far longer than any
  // test: whatever ends its reader then cannot be a read timing out.
  RadioLink open_link_with_endless_reads() {
    SerialSettings settings = kiss_serial_settings();
    settings.timeout = std::chrono::hours(1);
    std::error_code ec;
    auto writer = ports_.open(pty_.a(), settings, ec);
    if (!writer) throw std::runtime_error("serial port did not open: " + ec.message());
    auto reader = writer->try_clone(ec);
    if (!reader) throw std::runtime_error("serial port did not clone: " + ec.message());
    auto [sender, receiver] = make_radio_event_channel();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    spawn_serial_reader(std::move(reader), std::move(sender), stop);
    RadioWriter w{RadioWriter::Serial{std::make_shared<LockedSerialPort>(std::move(writer))}};
    return RadioLink(serial_link_name(pty_.a()), serial_link_id(pty_.a()), std::move(receiver), std::move(w),
                     std::nullopt, std::move(stop));
  }

  // Events until `n` have arrived or none comes for a while.
  static std::vector<RadioLinkEvent> events(RadioEventReceiver& rx, size_t n) {
    std::vector<RadioLinkEvent> out;
    while (out.size() < n) {
      auto e = next_event(rx, 5s);
      if (e.got != Got::Event) break;
      out.push_back(std::move(e.event));
    }
    return out;
  }

  LinuxSerialPorts ports_;
  PtyPair pty_;
};

TEST_F(SerialLinkTest, NameIdAndTwoHandles) {
  std::error_code ec;
  auto handles = serial_open(ports_, pty_.a(), ec);
  ASSERT_TRUE(handles) << ec.message();
  ASSERT_TRUE(handles->writer);
  ASSERT_TRUE(handles->reader);
  // Busy while open; the failed attempt leaves the open one alone.
  EXPECT_FALSE(serial_open(ports_, pty_.a(), ec));
  EXPECT_EQ(ec, std::errc::device_or_resource_busy);
  handles.reset();

  auto link = open_link();
  EXPECT_EQ(link.name, "a (KISS TNC)");
  EXPECT_EQ(link.id, "kiss:" + pty_.a());
  EXPECT_FALSE(link.stop->load());
  ASSERT_TRUE(link.writer.serial());
  EXPECT_EQ(port_of(link).name(), pty_.a());
  EXPECT_FALSE(link.reader);
}

TEST_F(SerialLinkTest, MissingPortGivesNothing) {
  EXPECT_FALSE(serial_open(ports_, pty_.a() + "x"));
  EXPECT_FALSE(serial_link_open(ports_, pty_.a() + "x"));
}

TEST_F(SerialLinkTest, FramesFromTheFarEndArriveAsDataSplitAcrossReads) {
  auto link = open_link();
  RawTty far(pty_.b());
  const Bytes big(9000, 0x41);
  // Pieces written with pauses so that the reader sees them in separate reads, cut inside
  // frames and between FESC and TFEND.
  const std::vector<Bytes> pieces = {
      {0xC0, 0x00, 0x01, 0x02},
      {0x03, 0xC0},
      {0xC0, 0x00, 0xAA, 0xDB},
      {0xDC, 0xDB, 0xDD, 0xBB, 0xC0, 0xC0, 0x06, 0x10, 0xC0},  // then a TX-tail command
      {0xC0, 0x00},
      big,  // oversize: emptied at its 8,193rd byte, the rest is no data frame
      {0xC0, 0x20, 0x77, 0xC0},  // data on TNC port 2
  };
  for (const auto& p : pieces) {
    far.write_all(p);
    std::this_thread::sleep_for(30ms);
  }
  const auto got = events(link.events, 3);
  const std::vector<RadioLinkEvent> want = {
      RadioLinkEvent::data({0x01, 0x02, 0x03}),
      RadioLinkEvent::data({0xAA, 0xC0, 0xDB, 0xBB}),
      RadioLinkEvent::data({0x77}),
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(next_event(link.events, 300ms).got, Got::Timeout);
}

TEST_F(SerialLinkTest, OversizeTailThatIsADataFrameIsDelivered) {
  auto link = open_link();
  RawTty far(pty_.b());
  Bytes stream = {0xC0, 0x00};
  stream.insert(stream.end(), KissDeframer::kMaxFrame - 1, 0x41);
  stream.insert(stream.end(), {0x58, 0x00, 0x42, 0xC0});
  far.write_all(stream);
  EXPECT_EQ(events(link.events, 1), std::vector{RadioLinkEvent::data({0x42})});
}

TEST_F(SerialLinkTest, SentFramesArriveKissEncoded) {
  auto link = open_link();
  RawTty far(pty_.b());
  const Bytes frame = {0x01, 0xC0, 0xDB, 0x02};
  const Bytes wire = kiss_encode(frame);
  size_t done = 0;
  while (done < wire.size()) {
    const SerialIo io = port_of(link).write(std::span(wire).subspan(done));
    ASSERT_FALSE(io.error) << io.error.message();
    done += io.bytes;
  }
  ASSERT_FALSE(port_of(link).flush());
  EXPECT_EQ(far.read_some(wire.size(), 5s), (Bytes{0xC0, 0x00, 0x01, 0xDB, 0xDC, 0xDB, 0xDD, 0x02, 0xC0}));
}

TEST_F(SerialLinkTest, SilentPortGivesNoEvent) {
  auto link = open_link();
  RawTty far(pty_.b());
  EXPECT_EQ(next_event(link.events, 600ms).got, Got::Timeout);
}

TEST_F(SerialLinkTest, FarEndGoneGivesExactlyOneFailed) {
  auto link = open_link();
  pty_.stop();
  const auto first = next_event(link.events, 5s);
  ASSERT_EQ(first.got, Got::Event);
  EXPECT_EQ(first.event, RadioLinkEvent::failed());
  // The reader has ended: its sender is gone.
  EXPECT_EQ(next_event(link.events, 5s).got, Got::Closed);
}

TEST_F(SerialLinkTest, StopFlagEndsTheReaderAfterAReadTimesOutAndClosesItsHandle) {
  auto link = open_link();
  RawTty far(pty_.b());
  std::this_thread::sleep_for(50ms);  // most likely inside a read by now
  // Nothing wakes the read: the reader sees the flag once its read (200 ms) times out.
  link.stop->store(true);
  EXPECT_EQ(next_event(link.events, 30s).got, Got::Closed);  // ended without a word
  // With the writer's handle gone too, the port is free again.
  drop_radio_link(link);
  EXPECT_TRUE(serial_open(ports_, pty_.a()));
}

TEST_F(SerialLinkTest, EventsForAGoneReceiverAreDropped) {
  auto link = open_link();
  RawTty far(pty_.b());
  { RadioEventReceiver gone = std::move(link.events); }
  far.write_all({0xC0, 0x00, 0x41, 0xC0});
  std::this_thread::sleep_for(300ms);
  // The reader carried on: it still holds the port until the flag stops it.
  EXPECT_FALSE(serial_open(ports_, pty_.a()));
  drop_radio_link(link);
  EXPECT_TRUE(serial_open(ports_, pty_.a()));
}

TEST_F(SerialLinkTest, APortIsFreeTheMomentItsLinkIsDropped) {
  // The controller searches again at once after a loss; the finder tries a port once.
  RawTty far(pty_.b());
  for (int i = 0; i < 20; ++i) {
    // Its reads never time out: only the release's wake can end the reader in time.
    auto link = open_link_with_endless_reads();
    std::this_thread::sleep_for(std::chrono::milliseconds(i * 5));  // anywhere inside a read
    drop_radio_link(link);
    std::error_code ec;
    ASSERT_TRUE(serial_open(ports_, pty_.a(), ec)) << "round " << i << ": " << ec.message();
  }
}

TEST_F(SerialLinkTest, AFramePassedAlongAsTheLinkIsDroppedIsNoFailure) {
  auto link = open_link();
  RawTty far(pty_.b());
  far.write_all({0xC0, 0x00, 0x41, 0xC0});
  ASSERT_EQ(next_event(link.events, 5s).event, RadioLinkEvent::data({0x41}));
  RadioEventReceiver events = std::move(link.events);  // kept past the release to see what comes
  drop_radio_link(link);
  EXPECT_EQ(next_event(events, 5s).got, Got::Closed);  // the reader ended without a Failed
}

}  // namespace
}  // namespace pelliton
