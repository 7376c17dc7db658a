/*
 * Tests the radio's shared types: the command channel from senders to the controller, the release
 * of a radio link by drop_radio_link, and the scripts that carry page events. A serial link is
 * built over a scripted port, whose destroy hook lets a test see the order in which a link is
 * released. A Bluetooth LE link is built around a running notification reader, so that the
 * cancelled reader and the dropped peripheral reference can be checked.
 */
#include "radio/radio_types.hpp"
#include "support/run_sync.hpp"

#include "support/fake_ble_central.hpp"
#include "radio/ble_messages.hpp"
#include "support/recording_window.hpp"
#include "radio/scripted_serial_port.hpp"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>

namespace pelliton {
namespace {

using namespace std::chrono_literals;

using test::run_sync;

// Commands sent before the last sender goes are still received in order; only after them does
// receive give nullopt for the closed channel.
TEST(RadioCommandChannel, QueuedCommandsArriveAfterTheLastSenderWentThenItCloses) {
  Runtime rt(2, 1);
  auto [tx, rx] = make_radio_command_channel();
  {
    RadioCommandSender other = tx;  // a second sender going first changes nothing
    EXPECT_FALSE(other.send(RadioOp::connect()));
  }
  EXPECT_FALSE(tx.send(RadioOp::send({1, 2, 3})));
  EXPECT_FALSE(tx.send(RadioOp::disconnect()));
  // Dropping the last sender closes the channel, but only once its queue has drained.
  tx.reset();
  auto got = run_sync(rt, [&]() -> awaitable<std::vector<std::optional<RadioOp>>> {
    std::vector<std::optional<RadioOp>> out;
    for (int i = 0; i < 4; ++i) out.push_back(co_await rx.receive());
    co_return out;
  }());
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], RadioOp::connect());
  EXPECT_EQ(got[1], RadioOp::send({1, 2, 3}));
  EXPECT_EQ(got[2], RadioOp::disconnect());
  EXPECT_EQ(got[3], std::nullopt);  // closed
}

// When the receiver is gone, send hands the command back instead of losing it; an empty result
// means it was queued.
TEST(RadioCommandChannel, ACommandAfterTheControllerEndedComesBack) {
  auto [tx, rx] = make_radio_command_channel();
  { RadioCommandReceiver gone = std::move(rx); }
  auto back = tx.send(RadioOp::send({9}));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, RadioOp::send({9}));
}

// A serial link as the serial opener builds it, over a scripted port.
struct SerialLinkFixture {
  // Shared with the port, so the test can still read the state after the port is destroyed.
  std::shared_ptr<test::ScriptedPortState> port_state = std::make_shared<test::ScriptedPortState>();
  // The stop flag the link shares with its serial reader.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  // The sending end of the link's event channel, standing in for the serial reader.
  RadioEventSender reader_events;
  RadioLink link;

  SerialLinkFixture() {
    auto [tx, rx] = make_radio_event_channel();
    reader_events = std::move(tx);
    auto port = std::make_shared<LockedSerialPort>(std::make_unique<test::ScriptedSerialPort>(port_state));
    link = RadioLink("rfcomm0 (KISS TNC)", "kiss:/dev/rfcomm0", std::move(rx), RadioWriter{RadioWriter::Serial{port}},
                     std::nullopt, stop);
  }
};

// Dropping sets the stop flag, closes the event channel and clears name, id and stop, but the port
// is destroyed only when its last shared reference goes.
TEST(DropRadioLink, SerialLinkStopsItsReaderAndKeepsThePortForAWriteJobStillRunning) {
  SerialLinkFixture f;
  auto job_port = std::get<RadioWriter::Serial>(f.link.writer.transport).port;  // the reference a running write job holds
  drop_radio_link(f.link);

  EXPECT_TRUE(f.stop->load());
  EXPECT_FALSE(f.port_state->destroyed);
  // A send that returns true came back undelivered, the same rule as for commands.
  EXPECT_TRUE(f.reader_events.send(RadioLinkEvent::failed()));  // the reader's sends now come back
  EXPECT_TRUE(f.link.name.empty());
  EXPECT_TRUE(f.link.id.empty());
  EXPECT_FALSE(f.link.stop);

  job_port.reset();  // the job lets go: the port closes
  EXPECT_TRUE(f.port_state->destroyed);
}

// The destroy hook records the state at the moment the port closes: the stop flag is set before
// the writer goes, and the event channel closes only after it.
TEST(DropRadioLink, ReleasesInOrderStopFlagThenWriterThenEvents) {
  SerialLinkFixture f;
  bool stop_set_when_port_closed = false;
  bool events_open_when_port_closed = false;
  f.port_state->on_destroy = [&] {
    stop_set_when_port_closed = f.stop->load();
    // A false send means the event was accepted, so the channel was still open.
    events_open_when_port_closed = !f.reader_events.send(RadioLinkEvent::refused());
  };
  drop_radio_link(f.link);
  EXPECT_TRUE(f.port_state->destroyed);
  EXPECT_TRUE(stop_set_when_port_closed);
  EXPECT_TRUE(events_open_when_port_closed);
  EXPECT_TRUE(f.reader_events.send(RadioLinkEvent::refused()));
}

// An event queued before the drop is discarded: both try_receive and receive see a closed, empty
// channel.
TEST(DropRadioLink, TheEventsOfAReleasedLinkAreAClosedChannel) {
  SerialLinkFixture f;
  f.reader_events.send(RadioLinkEvent::data({1}));
  drop_radio_link(f.link);
  EXPECT_EQ(f.link.events.try_receive(), std::nullopt);
  Runtime rt(2, 1);
  EXPECT_EQ(run_sync(rt, f.link.events.receive()), std::nullopt);
}

// Moving a link hands it over without releasing it; assigning over a held link releases the old
// one, and resetting the optional releases the new one.
TEST(DropRadioLink, DestroyingOrReplacingALinkReleasesIt) {
  auto first = std::make_unique<SerialLinkFixture>();
  auto second = std::make_unique<SerialLinkFixture>();
  std::optional<RadioLink> held = std::move(first->link);
  EXPECT_FALSE(first->stop->load());  // a move is not a release
  held = std::move(second->link);     // a new link replaces the old one
  EXPECT_TRUE(first->stop->load());
  EXPECT_TRUE(first->port_state->destroyed);
  EXPECT_FALSE(second->stop->load());
  held.reset();
  EXPECT_TRUE(second->stop->load());
  EXPECT_TRUE(second->port_state->destroyed);
}

// A Bluetooth LE link holds the peripheral through its writer and a join handle to the
// notification reader; dropping it releases the writer's reference and cancels the reader.
TEST(DropRadioLink, BluetoothLinkCancelsItsReaderAndLaterEventsAreDiscarded) {
  Runtime rt(2, 1);
  auto log = std::make_shared<test::FakeBleLog>();
  auto peripheral = std::make_shared<test::FakeBlePeripheral>(log, BleAddress{{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}});
  auto [ntx, nrx] = make_unbounded_channel<BleNotification>();
  auto [etx, erx] = make_radio_event_channel();
  auto reader = spawn(rt.executor(), ble_notification_reader(std::move(nrx), std::move(etx)));
  // A copy of the join handle lets the test await the reader after the link has given up its own.
  auto join_copy = reader;

  RadioLink link("UV-PRO", "ble:12:34:56:78:9A:BC", std::move(erx),
                 RadioWriter{RadioWriter::Ble{peripheral, test::radio_characteristics()[0]}}, reader, nullptr);
  // Leaves only the link and join_copy holding the reader.
  reader = {};
  EXPECT_GT(peripheral.use_count(), 1);
  drop_radio_link(link);
  EXPECT_EQ(peripheral.use_count(), 1);  // the writer's reference is gone

  auto joined = run_sync(rt, join_copy.join());
  EXPECT_EQ(joined, std::nullopt);  // cancelled, not ended by itself
  // The reader is gone; a notification afterwards goes nowhere and harms nothing.
  ntx.send(BleNotification{std::string(kRadioNotifyUuid), {0x00, 0x02, 0x00, 0x09, 0x02, 0x80, 0x41}});
}

// Page scripts quote text by JSON rules: quotes, backslash, newline and control characters are
// escaped, non-ASCII text passes as UTF-8, and invalid bytes become U+FFFD.
TEST(RadioPageEvents, WriteTheScriptByTheJsonTextRules) {
  test::RecordingWindow w;
  emit_radio_status(w, true, "Radio connected: UV-PRO.");
  emit_radio_status(w, false, "Connecting to \"Bob's\"\\radio\n\x01…");
  emit_radio_event(w, "rx", Json{{"frame", "QUI="}});
  emit_radio_status(w, false, std::string_view("bad \xFF utf8"));
  const std::vector<std::string> want{
      R"(window.__radioEvent && window.__radioEvent("status",{"connected":true,"text":"Radio connected: UV-PRO."}))",
      "window.__radioEvent && window.__radioEvent(\"status\",{\"connected\":false,\"text\":\"Connecting to "
      "\\\"Bob's\\\"\\\\radio\\n\\u0001\xE2\x80\xA6\"})",
      R"(window.__radioEvent && window.__radioEvent("rx",{"frame":"QUI="}))",
      "window.__radioEvent && window.__radioEvent(\"status\",{\"connected\":false,\"text\":\"bad \xEF\xBF\xBD utf8\"})",
  };
  EXPECT_EQ(w.scripts(), want);
}

}  // namespace
}  // namespace pelliton
