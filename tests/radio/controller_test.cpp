/*
 * Drives the radio controller through a test fixture that provides fake Bluetooth centrals,
 * adapters, peripherals, serial ports and a manual clock, and checks the status events the page
 * receives and the fake devices' logs. Most cases are table-driven: each Scenario's run pokes the
 * fixture, and the parameterised test then requires the page events to match the expected list
 * exactly, with no extra events. The fake clock only moves when a test advances it, so timeouts,
 * retries and frame pacing are probed at their exact boundaries. The remaining tests cover the
 * last-radio file, paced frame writes, link loss, commands left on a closed channel, and serial
 * links.
 */
#include "radio/controller.hpp"

#include "radio/ble_setup.hpp"
#include "radio/link_finder.hpp"
#include "radio/transmission.hpp"
#include "radio_fixture.hpp"
#include "status_texts.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace pelliton {
namespace {

using namespace std::chrono_literals;
using test::RadioFixture;
using Bytes = std::vector<uint8_t>;
using Events = std::vector<std::string>;
using namespace test::status_texts;

// Radio address the fake peripheral answers to; log lines are matched by prefixing it to the
// logged operation.
const std::string kRadio = "38:D2:00:01:02:03";
// Characteristic that notifications are delivered on; other UUIDs must be ignored by the
// controller.
const std::string kNotify = "00001102-d102-11e1-9b23-00025b00a5a5";

// Payload of n bytes counting up from 1, e.g. n = 3 gives {1, 2, 3}; values wrap after 255 because
// the element type is uint8_t.
Bytes counting(size_t n) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), uint8_t{1});
  return b;
}

// One scenario: what the test does, and every page event it must produce, in order.
struct Scenario {
  std::string name;
  std::function<void(RadioFixture&)> run;
  Events expected;
};

// Lets gtest print a failing parameter as its name rather than as raw bytes.
std::ostream& operator<<(std::ostream& os, const Scenario& s) { return os << s.name; }

// Holds no state; each scenario builds its own RadioFixture inside the test body.
class ControllerScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(ControllerScenario, PageEvents) {
  RadioFixture f;
  GetParam().run(f);
  // Waits until the expected number of events has arrived, then settles so that any extra events
  // would also be recorded and make the exact comparison below fail.
  const Events got = f.events(GetParam().expected.size());
  RadioFixture::settle();
  EXPECT_EQ(f.events_now(), GetParam().expected);
  (void)got;
  EXPECT_TRUE(f.stop()) << "the controller did not end with its command channel";
}

// Links the fixture's radio: Connect, and wait for "Radio connected".
std::shared_ptr<test::FakeBlePeripheral> link_radio(RadioFixture& f) {
  auto radio = f.radio();
  f.adapter->set_peripherals({radio});
  f.start();
  f.send(RadioOp::connect());
  // Starting, looking, connecting and connected make four events, so the fourth must be the
  // connected text.
  EXPECT_EQ(f.events(4).back(), kConnectedUvPro);
  return radio;
}

// Requires that something is sleeping until exactly three seconds from now before the clock is
// moved, so a retry scheduled at any other time fails the assertion.
void retry_after_three_seconds(RadioFixture& f) {
  ASSERT_TRUE(f.clock->wait_for_sleeper(f.clock->now() + 3s));
  f.clock->advance(3s);
}

// Each entry's expected list is the complete event sequence; PageEvents rejects both missing and
// extra events.
const Scenario kScenarios[] = {
    {"DisconnectWhileIdle",
     [](RadioFixture& f) {
       f.start();
       f.send(RadioOp::send(counting(3)));
       f.send(RadioOp::disconnect());
       f.events(1);
       // Nothing of Bluetooth happens before the first Connect.
       EXPECT_TRUE(f.log->entries().empty());
     },
     {kOff}},

    {"TwoConnectsOneSearch",
     [](RadioFixture& f) {
       f.start();
       f.send(RadioOp::connect());
       f.send(RadioOp::connect());  // while searching: nothing
       f.events(2);
       RadioFixture::settle();
       // After settling, the second Connect has still added no event.
       EXPECT_EQ(f.events_now().size(), 2u);
       f.adapter->set_peripherals({f.radio()});
       // The peripheral appears only after the first scan pass, so the next pass 500ms later finds
       // it.
       ASSERT_TRUE(f.clock->wait_for_sleeper(f.clock->now() + 500ms));
       f.clock->advance(500ms);
       f.events(4);
       f.send(RadioOp::connect());  // with a link: said again
       f.events(5);
       // The repeated Connects reused the one adapter lookup, scan and peripheral connect.
       EXPECT_EQ(f.log_count("central adapters"), 1u);
       EXPECT_EQ(f.log_count("hci0 start_scan"), 1u);
       EXPECT_EQ(f.log_count(kRadio + " connect"), 1u);
     },
     {kStarting, kLooking, kConnectingUvPro, kConnectedUvPro, kConnectedUvPro}},

    {"NoAdapterAndItsRepeatRule",
     [](RadioFixture& f) {
       // An empty adapter list makes the Bluetooth search report no adapter while the finder keeps
       // running.
       f.central->set_adapters({});
       f.start();
       f.send(RadioOp::connect());
       f.events(2);
       f.send(RadioOp::connect());  // the finder still runs: no second lookup
       RadioFixture::settle();
       EXPECT_EQ(f.log_count("central adapters"), 1u);
       f.send(RadioOp::disconnect());
       f.send(RadioOp::connect());
       f.events(5);
       // Only after a Disconnect does the next Connect look up adapters again.
       EXPECT_EQ(f.log_count("central adapters"), 2u);
     },
     {kStarting, kNoAdapterMeanwhile, kOff, kStarting, kNoAdapterMeanwhile}},

    {"AdapterLookupThatNeverAnswers",
     [](RadioFixture& f) {
       // The adapter lookup is scripted to give no answer, so only the 30-second limit produces
       // the second event.
       f.central->script_adapters({{}, true});
       f.start();
       const MonoTime t0 = f.clock->now();
       f.send(RadioOp::connect());
       f.events(1);
       ASSERT_TRUE(f.clock->wait_for_sleeper(t0 + 30s));
       // One nanosecond short of the limit no event may appear; the final nanosecond must produce
       // it.
       f.clock->advance(30s - 1ns);
       RadioFixture::settle();
       EXPECT_EQ(f.events_now().size(), 1u);
       f.clock->advance(1ns);
       f.events(2);
     },
     {kStarting, kDidntStartMeanwhile}},

    {"RetryAfterThreeSecondsNotBefore",
     [](RadioFixture& f) {
       auto radio = f.radio();
       // The first peripheral connect fails with an error, giving the fourth event
       // kCouldntConnect.
       radio->script("connect", {test::fake_ble_error(), false});
       f.adapter->set_peripherals({radio});
       f.start();
       f.send(RadioOp::connect());
       f.events(4);
       const MonoTime retry = f.clock->now() + 3s;
       ASSERT_TRUE(f.clock->wait_for_sleeper(retry));
       // Same boundary check for the three-second retry delay: nothing at 3s minus 1ns.
       f.clock->advance(3s - 1ns);
       RadioFixture::settle();
       EXPECT_EQ(f.events_now().size(), 4u);
       // Clearing the script lets the retry connect succeed, adding looking, connecting and
       // connected for seven events.
       radio->script("connect", {});
       f.clock->advance(1ns);
       f.events(7);
       // The retry reuses the adapter found on the first pass.
       EXPECT_EQ(f.log_count("central adapters"), 1u);
     },
     {kStarting, kLooking, kConnectingUvPro, kCouldntConnect, kLooking, kConnectingUvPro, kConnectedUvPro}},

    {"RetryCancelledByDisconnect",
     [](RadioFixture& f) {
       auto radio = f.radio();
       radio->script("connect", {test::fake_ble_error(), false});
       f.adapter->set_peripherals({radio});
       f.start();
       f.send(RadioOp::connect());
       f.events(4);
       ASSERT_TRUE(f.clock->wait_for_sleeper(f.clock->now() + 3s));
       // Sent while the retry sleeps; the Disconnect must cancel it.
       f.send(RadioOp::disconnect());
       f.events(5);
       // Moving well past the retry time must add nothing, since the expected list stops at kOff.
       f.clock->advance(10s);
     },
     {kStarting, kLooking, kConnectingUvPro, kCouldntConnect, kOff}},

    {"ConnectThatNeverAnswersHitsTheLimit",
     [](RadioFixture& f) {
       auto radio = f.radio();
       // The peripheral connect never answers, so only the 20-second limit ends the attempt.
       radio->script("connect", {{}, true});
       f.adapter->set_peripherals({radio});
       f.start();
       f.send(RadioOp::connect());
       f.events(3);
       ASSERT_TRUE(f.clock->wait_for_sleeper(f.clock->now() + 20s));
       f.clock->advance(20s);
       f.events(4);
     },
     {kStarting, kLooking, kConnectingUvPro, kCouldntConnect}},

    {"BlueZErrorsGiveTheirTexts",
     [](RadioFixture& f) {
       auto radio = f.radio();
       radio->script("discover_services", {test::fake_ble_error(), false});
       f.adapter->set_peripherals({radio});
       f.start();
       f.send(RadioOp::connect());
       f.events(4);
       // Each step clears the previous failure and scripts the next one, so every retry gets one
       // stage further: service discovery gives kCouldntRead, then subscribe and write each give
       // kNotAccepted, three events per pass (4, 7, 10).
       radio->script("discover_services", {});
       radio->script("subscribe", {test::fake_ble_error(), false});
       retry_after_three_seconds(f);
       f.events(7);
       radio->script("subscribe", {});
       radio->script("write", {test::fake_ble_error(), false});
       retry_after_three_seconds(f);
       f.events(10);
       // No failure after connecting disconnects the radio.
       EXPECT_EQ(f.log_count(kRadio + " disconnect"), 0u);
     },
     {kStarting, kLooking, kConnectingUvPro, kCouldntRead, kLooking, kConnectingUvPro, kNotAccepted, kLooking,
      kConnectingUvPro, kNotAccepted}},

    {"RejectThenANewSearchAtOnceThatSkipsTheDevice",
     [](RadioFixture& f) {
       auto odd = f.radio();
       // Keeps only the first of the radio's characteristics, leaving the device without the
       // notify characteristic.
       odd->set_characteristics({test::radio_characteristics()[0]});  // no notify characteristic
       f.adapter->set_peripherals({odd});
       {
         // Records this device as the last radio so the test can check that rejection deletes the
         // record.
         std::ofstream(f.last) << "ble:" << kRadio << "\n";
       }
       f.start();
       f.send(RadioOp::connect());
       f.events(5);
       EXPECT_FALSE(std::filesystem::exists(f.last));
       EXPECT_EQ(f.log_count(kRadio + " disconnect"), 1u);
       // Later passes never look at the rejected device again.
       const size_t props = f.log_count(kRadio + " properties");
       for (int i = 0; i < 3; ++i) {
         ASSERT_TRUE(f.clock->wait_for_sleeper(f.clock->now() + 500ms));
         f.clock->advance(500ms);
       }
       EXPECT_EQ(f.log_count(kRadio + " properties"), props);
       EXPECT_EQ(f.log_count(kRadio + " connect"), 1u);
       // Still skipped after Disconnect and Connect.
       f.send(RadioOp::disconnect());
       f.send(RadioOp::connect());
       f.events(7);
       EXPECT_EQ(f.log_count(kRadio + " connect"), 1u);
     },
     {kStarting, kLooking, kConnectingUvPro, kNotARadio, kLooking, kOff, kLooking}},

    {"ForeignServiceWriteCharacteristicIsRejected",
     [](RadioFixture& f) {
       auto odd = f.radio();
       auto chars = test::radio_characteristics();
       // Moves the write characteristic to a service other than the radio's, which must also lead
       // to rejection.
       chars[0].service_uuid = "0000180a-0000-1000-8000-00805f9b34fb";
       odd->set_characteristics(chars);
       f.adapter->set_peripherals({odd});
       f.start();
       f.send(RadioOp::connect());
       f.events(5);
     },
     {kStarting, kLooking, kConnectingUvPro, kNotARadio, kLooking}},

    {"LinkEventsReachThePage",
     [](RadioFixture& f) {
       auto radio = link_radio(f);
       radio->notify(kNotify, {0x00, 0x02, 0x00, 0x09, 0x02, 0x80, 0x01, 0x02, 0x03});
       f.events(5);
       // Foreign characteristic, malformed, unknown command: nothing.
       radio->notify("00001101-d102-11e1-9b23-00025b00a5a5", {0x00, 0x02, 0x00, 0x09, 0x02, 0x80, 0x07});
       radio->notify(kNotify, {0x00});
       radio->notify(kNotify, {0x00, 0x02, 0x00, 0x09, 0x01, 0x80, 0x07});
       radio->notify(kNotify, {0x00, 0x02, 0x00, 0x44, 0x00});
       radio->notify(kNotify, {0x00, 0x02, 0x80, 0x1F, 0x01});  // refused
       f.events(6);
     },
     {kStarting, kLooking, kConnectingUvPro, kConnectedUvPro, "rx AQID", kRefused}},

    {"DisconnectWhileLinked",
     [](RadioFixture& f) {
       auto radio = link_radio(f);
       f.send(RadioOp::send(counting(10)));
       f.send(RadioOp::disconnect());
       f.events(5);
       EXPECT_EQ(f.log_count(kRadio + " disconnect"), 1u);
       EXPECT_FALSE(radio->connected());
     },
     {kStarting, kLooking, kConnectingUvPro, kConnectedUvPro, kOff}},

    {"DisconnectDuringAWriteThatNeverAnswers",
     [](RadioFixture& f) {
       auto radio = link_radio(f);
       radio->script("write", {{}, true});
       f.send(RadioOp::send(counting(2)));
       // The logged write ends with 01 02, the counting(2) payload, and hangs until the Disconnect
       // abandons it.
       ASSERT_TRUE(f.wait_log(kRadio + " write 0002001f800102 to 00001101-d102-11e1-9b23-00025b00a5a5"));
       // Taken while the write hangs, handled in their order once the Disconnect abandoned it.
       f.send(RadioOp::connect());
       f.send(RadioOp::send(counting(3)));
       f.send(RadioOp::disconnect());
       f.events(6);
       EXPECT_EQ(f.log_count(kRadio + " disconnect"), 1u);
       // The counting(3) frame, ending 01 02 03, must never be written because the Disconnect that
       // follows it is handled first.
       EXPECT_EQ(f.log_count(kRadio + " write 0002001f80010203 to 00001101-d102-11e1-9b23-00025b00a5a5"), 0u);
     },
     {kStarting, kLooking, kConnectingUvPro, kConnectedUvPro, kConnectedUvPro, kOff}},
};

// Uses each scenario's name as the test name, so names must stay unique and made only of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Controller, ControllerScenario, ::testing::ValuesIn(kScenarios),
                         [](const auto& p) { return p.param.name; });

TEST(Controller, RadioLastIsWrittenBeforeRadioConnected) {
  RadioFixture f;
  // Left unchanged if the connected event never arrives, which makes the final expectation fail.
  std::string at_connected = "(not seen)";
  f.window->on_event = [&](const std::string& e) {
    // Reads the file at the moment the connected event is delivered, proving it was written before
    // that event.
    if (e == kConnectedUvPro) at_connected = test::read_file(f.last);
  };
  f.adapter->set_peripherals({f.radio()});
  f.start();
  f.send(RadioOp::connect());
  f.events(4);
  EXPECT_EQ(at_connected, "ble:" + kRadio);
}

TEST(Controller, FramesQueuedBeforeConnectingGoOutPacedOnceLinked) {
  RadioFixture f;
  auto radio = f.radio();
  f.adapter->set_peripherals({radio});
  f.start();
  f.send(RadioOp::send(counting(10)));
  f.send(RadioOp::send(counting(20)));
  f.send(RadioOp::connect());
  f.events(4);
  const MonoTime sent = f.clock->now();
  // After linking, the first frame is written at once and the next waits one air time of a 10-byte
  // frame.
  ASSERT_TRUE(f.clock->wait_for_sleeper(sent + frame_air_time(10)));
  // The set-up message and the first frame.
  auto writes = radio->writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0], (Bytes{0x00, 0x02, 0x00, 0x06, 0x02}));
  // A 10-byte payload gives a 15-byte write, and 20 bytes give 25, so each frame adds five bytes.
  EXPECT_EQ(writes[1].size(), 15u);
  // The second frame must not go out before the first frame's air time has fully passed.
  f.clock->advance(frame_air_time(10) - 1ns);
  RadioFixture::settle();
  EXPECT_EQ(radio->writes().size(), 2u);
  f.clock->advance(1ns);
  ASSERT_TRUE(f.clock->wait_for_sleeper(sent + frame_air_time(10) + frame_air_time(20)));
  writes = radio->writes();
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[2].size(), 25u);
}

TEST(Controller, LinkLostAndReconnectedWithTheQueueKept) {
  RadioFixture f;
  auto radio = f.radio();
  f.adapter->set_peripherals({radio});
  f.start();
  f.send(RadioOp::connect());
  f.events(4);
  f.send(RadioOp::send(counting(10)));
  ASSERT_TRUE(f.clock->wait_for_sleeper(f.clock->now() + frame_air_time(10)));
  // Queued while the pacing delay for the first frame is still running.
  f.send(RadioOp::send(counting(30)));  // held back by the pacing
  radio->lose_link();                   // the adapter reports it, the stream ends
  const auto events = f.events(8);
  EXPECT_EQ(events, (Events{kStarting, kLooking, kConnectingUvPro, kConnectedUvPro, kReconnecting, kLooking,
                            kConnectingUvPro, kConnectedUvPro}));
  // The loss cleared the pacing: the queued frame goes out at once on the new link.
  ASSERT_TRUE(f.clock->wait_for_sleeper(f.clock->now() + frame_air_time(30)));
  const auto writes = radio->writes();
  ASSERT_EQ(writes.size(), 4u);  // set-up, frame, set-up, frame
  // A 30-byte payload plus five bytes of framing.
  EXPECT_EQ(writes[3].size(), 35u);
  RadioFixture::settle();
  EXPECT_EQ(f.events_now().size(), 8u);
  // The reconnection after the loss reused the adapter from the first search.
  EXPECT_EQ(f.log_count("central adapters"), 1u);
}

TEST(Controller, ChannelClosingWithCommandsStillQueued) {
  RadioFixture f;
  // The scan is scripted to say nothing, so the Connect's search is ended only by the Disconnect
  // after it.
  f.adapter->script("start_scan", {{}, true});  // the search says nothing before it is aborted
  // All four commands are queued before the controller task exists.
  auto [tx, rx] = make_radio_command_channel();
  tx.send(RadioOp::send(counting(5)));
  tx.send(RadioOp::disconnect());
  tx.send(RadioOp::connect());
  tx.send(RadioOp::disconnect());
  { auto gone = std::move(tx); }
  auto task = spawn(f.rt.executor(), radio_task(f.window, f.last, std::move(rx), f.facilities()));
  auto ended = asio::co_spawn(f.rt.executor(), task.join(), asio::use_future);
  // Real-time guard: the task must end on its own within 20 seconds.
  ASSERT_EQ(ended.wait_for(20s), std::future_status::ready);
  // The Connect started a search before the next command was taken; the Disconnect ended it.
  EXPECT_EQ(f.events_now(), (Events{kOff, kStarting, kOff}));
  EXPECT_EQ(f.log_count("central adapters"), 1u);
}

TEST(Controller, SerialLinkAndItsLoss) {
  RadioFixture f;
  // No Bluetooth adapters, so the only way to a link is through the serial ports.
  f.central->set_adapters({});
  f.ports->set_ports({{"/dev/ttyUSB0", SerialPortKind::Usb}, {"/dev/rfcomm0", SerialPortKind::Bluetooth}});
  f.ports->set_openable({"/dev/rfcomm0", "/dev/ttyUSB0"});
  f.start();
  f.send(RadioOp::connect());
  // The link is made on rfcomm0 and the last-radio file records it with a kiss: prefix.
  EXPECT_EQ(f.events(3), (Events{kStarting, kNoAdapterMeanwhile, "status true Radio connected: rfcomm0 (KISS TNC)."}));
  EXPECT_EQ(test::read_file(f.last), "kiss:/dev/rfcomm0");
  // A disconnection event of some Bluetooth device changes nothing on a serial link.
  f.adapter->emit({BleAdapterEvent::Kind::DeviceDisconnected, test::kRadioAddress});
  // A failing read on the open port is what ends the serial link, giving kReconnecting.
  f.ports->fail_reads("/dev/rfcomm0");
  const auto events = f.events(5);
  EXPECT_EQ(events[3], kReconnecting);
  EXPECT_EQ(events[4], kNoAdapterMeanwhile);
  // The USB port is never opened at 9600 baud during any of this.
  for (const auto& e : f.ports->log()) EXPECT_NE(e, "open /dev/ttyUSB0 9600");
}

TEST(Controller, AnEndedAdapterEventStreamIsLetGo) {
  RadioFixture f;
  auto radio = link_radio(f);
  // Ends the adapter's event stream while the link is up; sending and pacing must keep working
  // afterwards.
  f.adapter->end_events();
  f.send(RadioOp::send(counting(4)));
  ASSERT_TRUE(f.clock->wait_for_sleeper(f.clock->now() + frame_air_time(4)));
  // The link's own stream still reports the loss.
  radio->lose_link();
  EXPECT_EQ(f.events(5)[4], kReconnecting);
}

}  // namespace
}  // namespace pelliton
