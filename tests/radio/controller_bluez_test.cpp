// The radio controller with the program's own BlueZ central, against the BlueZ mock on a
// private bus: every case checks the exact page events and what the radio saw. Real time;
// a limit is short only where a case waits it out, the connect limit is waited out on a
// clock the test moves; the serial facility lists no ports.
#include "radio/controller.hpp"

#include "linux/bluez/bluez_central.hpp"
#include "radio/ble_messages.hpp"
#include "radio/transmission.hpp"
#include "radio_fixture.hpp"
#include "status_texts.hpp"

#include "bluez_mock/bluez_mock.hpp"
#include "support/wait_until.hpp"

#include <gtest/gtest.h>

#include <time.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <numeric>

namespace pelliton {
namespace {

using namespace std::chrono_literals;
using test::BluezMock;
using Bytes = std::vector<uint8_t>;
using Events = std::vector<std::string>;
using namespace test::status_texts;
using Calls = std::vector<std::string>;
using SteadyTime = std::chrono::steady_clock::time_point;

const std::string kRadio = "38:D2:00:01:02:03";
// Listed after kRadio (BlueZ's object paths in order), so the last-qualifying rule would
// pick it over kRadio.
const std::string kOdd = "38:D2:00:0F:0F:0F";
// Any other device: no radio service, no radio name.
const std::string kOther = "12:34:56:78:9A:BC";
const std::string kWriteUuid(kRadioWriteUuid);

const Bytes kSetup = {0x00, 0x02, 0x00, 0x06, 0x02};


Bytes counting(size_t n) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), uint8_t{1});
  return b;
}

BluezLimits test_limits(std::chrono::milliseconds services_resolved = 10s) {
  BluezLimits l;
  l.call = 5s;
  l.connect = 10s;
  l.services_resolved = services_resolved;
  return l;
}

// Page events in order, each with the time it was handed over; a hook may look at each.
class TimedWindow : public PageWindow {
 public:
  struct Event {
    std::string text;
    SteadyTime at;
  };
  std::function<void(const std::string&)> on_event;  // set before the controller starts

  const std::string& label() const override { return label_; }
  void eval(std::string script) override {
    const std::string e = test::page_event(script);
    if (on_event) on_event(e);
    {
      std::lock_guard lk(m_);
      events_.push_back({e, std::chrono::steady_clock::now()});
    }
    cv_.notify_all();
  }
  // Waits (bounded) until n events have come; gives all so far.
  std::vector<Event> wait_for(size_t n, std::chrono::milliseconds limit = 10s) const {
    std::unique_lock lk(m_);
    cv_.wait_for(lk, limit, [&] { return events_.size() >= n; });
    return events_;
  }

 private:
  const std::string label_ = "main";
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
};

struct BluezRadioFixture {
  // no_bus: DBUS_SYSTEM_BUS_ADDRESS names a bus that does not exist, and no mock runs.
  explicit BluezRadioFixture(BluezMock::Options options = {}, bool no_bus = false, BluezLimits limits = test_limits())
      : mock(no_bus ? nullptr : std::make_unique<BluezMock>(options)),
        no_bus_env(no_bus ? std::make_unique<test::ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS",
                                                              "unix:path=/nonexistent/pelliton-test-bus")
                          : nullptr),
        central(make_bluez_central(limits)) {}
  ~BluezRadioFixture() {
    EXPECT_TRUE(stop()) << "the controller did not end with its command channel";
    if (manual_clock) manual_clock->close();
  }

  // First: the bus outlives everything that talks on it.
  std::unique_ptr<BluezMock> mock;
  std::unique_ptr<test::ScopedEnv> no_bus_env;
  Runtime rt{3, 4};
  std::shared_ptr<BleCentral> central;
  std::shared_ptr<test::FakeSerialPorts> ports = std::make_shared<test::FakeSerialPorts>();
  std::shared_ptr<TimedWindow> window = std::make_shared<TimedWindow>();
  test::TempDir dir;
  std::filesystem::path last = dir.path() / "radio-last";
  test::ControllerRun controller;
  // Set before start(): the controller's clock moves only when the test moves it.
  std::shared_ptr<test::ManualClock> manual_clock;

  BluezMock& bluez() { return *mock; }

  void start() {
    controller.start(rt, window, last,
                     RadioFacilities{central, ports, manual_clock ? manual_clock : make_steady_radio_clock(),
                                     rt.executor(), rt.blocking_executor(), kBleConnectLimit});
  }
  void send(RadioOp op) { controller.send(std::move(op)); }
  bool stop() { return controller.stop(rt); }

  // Waits for n events in all; gives every event so far.
  Events events(size_t n, std::chrono::milliseconds limit = 10s) {
    Events out;
    for (const auto& e : window->wait_for(n, limit)) out.push_back(e.text);
    return out;
  }
  SteadyTime time_of(size_t i) { return window->wait_for(i + 1).at(i).at; }

  // Waits for the expected events, lets anything that would follow them come, and checks
  // that exactly these came.
  void expect_events(const Events& expected) {
    events(expected.size());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(events(0), expected);
  }
};

std::vector<Bytes> concat(std::vector<std::vector<Bytes>> parts) {
  std::vector<Bytes> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Connect with one radio present, up to "Radio connected".
void link_radio(BluezRadioFixture& f) {
  f.bluez().add_radio(kRadio, "UV-PRO");
  f.start();
  f.send(RadioOp::connect());
  ASSERT_EQ(f.events(4), (Events{kStarting, kLooking, kConnectingUvPro, kConnectedUvPro}));
}

// --- a device whose write characteristic sits in a foreign service -------------------------

struct RejectCase {
  const char* name;
  std::string remembered;                      // radio-last before the first search
  std::optional<std::string> last_at_reject;   // radio-last when the rejection is told; nothing: gone
};

void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }

class ForeignServiceDevice : public ::testing::TestWithParam<RejectCase> {};

TEST_P(ForeignServiceDevice, IsRejectedAndSkippedByEveryLaterSearch) {
  const RejectCase& c = GetParam();
  BluezRadioFixture f;
  f.bluez().add_radio(kRadio, "UV-PRO");
  f.bluez().add_radio(kOdd, "UV-PRO odd", true, /*foreign=*/true);
  {
    std::ofstream(f.last) << c.remembered;
  }
  std::optional<std::string> at_reject = "(not told)";
  f.window->on_event = [&](const std::string& e) {
    if (e == kNotARadio)
      at_reject = std::filesystem::exists(f.last) ? std::optional(test::read_file(f.last)) : std::nullopt;
  };
  f.start();
  f.send(RadioOp::connect());
  const Events first = {kStarting, kLooking, "status false Connecting to UV-PRO odd…", kNotARadio,
                        kLooking, kConnectingUvPro, kConnectedUvPro};
  f.expect_events(first);
  EXPECT_EQ(at_reject, c.last_at_reject);
  EXPECT_EQ(test::read_file(f.last), "ble:" + kRadio);

  // Disconnect and Connect: the new search still passes the device by.
  f.send(RadioOp::disconnect());
  f.send(RadioOp::connect());
  Events all = first;
  for (const auto& e : {kOff, kLooking, kConnectingUvPro, kConnectedUvPro}) all.push_back(e);
  f.expect_events(all);

  // Connected once, disconnected by the set-up, never written to, never connected again.
  EXPECT_EQ(f.bluez().calls(kOdd), (Calls{"Connect", "Disconnect"}));
  EXPECT_FALSE(f.bluez().is_connected(kOdd));
  EXPECT_TRUE(f.bluez().written(kOdd).empty());
  EXPECT_EQ(f.bluez().written(kRadio), (std::vector<Bytes>{kSetup, kSetup}));
}

INSTANTIATE_TEST_SUITE_P(
    BluezController, ForeignServiceDevice,
    ::testing::Values(RejectCase{"Remembered", "ble:" + kOdd + "\n", std::nullopt},
                      RejectCase{"NotRemembered", "kiss:/dev/rfcomm0", std::string("kiss:/dev/rfcomm0")}),
    [](const auto& p) { return std::string(p.param.name); });

// --- a connect that never answers ----------------------------------------------------------

TEST(BluezController, AConnectThatNeverAnswersTimesOutAndTheControllerGoesOn) {
  BluezRadioFixture f;
  f.bluez().add_radio(kRadio, "UV-PRO");
  f.bluez().set_behaviour(kRadio, "Connect", "hang");
  f.manual_clock = std::make_shared<test::ManualClock>();
  auto& clock = *f.manual_clock;
  f.start();
  f.send(RadioOp::connect());
  ASSERT_EQ(f.events(3), (Events{kStarting, kLooking, kConnectingUvPro}));
  // The connect waits for its limit, and gives up once it is reached.
  ASSERT_TRUE(clock.wait_for_sleeper(clock.now() + kBleConnectLimit));
  clock.advance(kBleConnectLimit);
  ASSERT_EQ(f.events(4), (Events{kStarting, kLooking, kConnectingUvPro, kCouldntConnect}));

  // The next search 3 s later; its connect hangs too, and Disconnect ends it at once: the
  // clock stands still, so nothing else could.
  ASSERT_TRUE(clock.wait_for_sleeper(clock.now() + 3s));
  clock.advance(3s - 1ns);
  ASSERT_EQ(f.events(4, 300ms).size(), 4u);
  clock.advance(1ns);
  ASSERT_EQ(f.events(6), (Events{kStarting, kLooking, kConnectingUvPro, kCouldntConnect, kLooking,
                                 kConnectingUvPro}));
  ASSERT_TRUE(test::wait_until([&] { return f.bluez().calls(kRadio).size() == 2; }));
  f.send(RadioOp::disconnect());
  ASSERT_EQ(f.events(7).back(), kOff);
  EXPECT_FALSE(f.bluez().is_discovering());

  // A radio that answers again links on the next Connect, without a second adapter lookup.
  f.bluez().set_behaviour(kRadio, "Connect", "ok");
  f.send(RadioOp::connect());
  f.expect_events({kStarting, kLooking, kConnectingUvPro, kCouldntConnect, kLooking, kConnectingUvPro, kOff,
                   kLooking, kConnectingUvPro, kConnectedUvPro});
  // No failure before the link asked the radio to disconnect.
  EXPECT_EQ(f.bluez().calls(kRadio), (Calls{"Connect", "Connect", "Connect", "StartNotify", "WriteValue"}));
}

// --- link loss -----------------------------------------------------------------------------

TEST(BluezController, ALostLinkIsToldOnceAndTheRadioRelinkedWithTheQueueKept) {
  BluezRadioFixture f;
  link_radio(f);
  // A long frame, whose air time holds the next one back, then the next one.
  const Bytes a = counting(400), b = counting(51);
  const auto a_asked = std::chrono::steady_clock::now();
  f.send(RadioOp::send(a));
  const auto a_messages = ble_frame_messages(a);
  ASSERT_TRUE(test::wait_until([&] { return f.bluez().written(kRadio).size() == 1 + a_messages.size(); }));
  f.send(RadioOp::send(b));
  f.bluez().drop_link(kRadio);

  // Told once, though both the adapter and the ended notification stream report it.
  f.expect_events({kStarting, kLooking, kConnectingUvPro, kConnectedUvPro, kReconnecting, kLooking,
                   kConnectingUvPro, kConnectedUvPro});
  // The kept frame goes out on the new link at once: the loss cleared the pacing.
  const auto expected = concat({{kSetup}, a_messages, {kSetup}, ble_frame_messages(b)});
  ASSERT_TRUE(test::wait_until([&] { return f.bluez().written(kRadio).size() >= expected.size(); }));
  EXPECT_LT(std::chrono::steady_clock::now(), a_asked + frame_air_time(a.size()));
  EXPECT_EQ(f.bluez().written(kRadio), expected);
  EXPECT_TRUE(f.bluez().is_connected(kRadio));
}

TEST(BluezController, AVanishedDeviceObjectIsALostLink) {
  BluezRadioFixture f;
  link_radio(f);
  f.bluez().remove_device(kRadio);
  ASSERT_EQ(f.events(6), (Events{kStarting, kLooking, kConnectingUvPro, kConnectedUvPro, kReconnecting, kLooking}));
  // The search goes on and finds the radio when BlueZ sees it again.
  f.bluez().add_radio(kRadio, "UV-PRO");
  f.expect_events({kStarting, kLooking, kConnectingUvPro, kConnectedUvPro, kReconnecting, kLooking,
                   kConnectingUvPro, kConnectedUvPro});
}

// The linked radio's loss is told by its own events; another device's are no loss.
TEST(BluezController, AnotherDeviceDisconnectingOrVanishingLeavesTheLinkAlone) {
  BluezRadioFixture f;
  f.bluez().add_device(kOther, "Headphones");
  link_radio(f);
  // Both ways the adapter tells of a disconnection, for a device that is not the radio.
  f.bluez().connect_device(kOther);
  ASSERT_TRUE(test::wait_until([&] { return f.bluez().is_connected(kOther); }));
  f.bluez().drop_link(kOther);
  f.bluez().remove_device(kOther);
  f.expect_events({kStarting, kLooking, kConnectingUvPro, kConnectedUvPro});
  // The link still carries frames both ways.
  f.send(RadioOp::send(counting(3)));
  f.bluez().send_frame(kRadio, {1, 2, 3});
  f.expect_events({kStarting, kLooking, kConnectingUvPro, kConnectedUvPro, "rx AQID"});
  const auto expected = concat({{kSetup}, ble_frame_messages(counting(3))});
  ASSERT_TRUE(test::wait_until([&] { return f.bluez().written(kRadio).size() >= expected.size(); }));
  EXPECT_EQ(f.bluez().written(kRadio), expected);
  EXPECT_TRUE(f.bluez().is_connected(kRadio));
}

// --- Disconnect, whatever the controller waits for -----------------------------------------

TEST(BluezController, DisconnectDuringAHungFrameWriteIsAnsweredAtOnce) {
  // A call limit that no wait below comes near: only the Disconnect can end the write.
  BluezLimits limits = test_limits();
  limits.call = 60s;
  BluezRadioFixture f({}, false, limits);
  link_radio(f);
  f.bluez().set_behaviour(kRadio, "WriteValue", "hang");
  f.send(RadioOp::send(counting(10)));
  f.send(RadioOp::send(counting(20)));  // queued behind the hung one, dropped by Disconnect
  ASSERT_TRUE(test::wait_until([&] { return f.bluez().calls(kRadio).size() == 4; }));
  f.send(RadioOp::disconnect());
  ASSERT_EQ(f.events(5).back(), kOff);
  EXPECT_FALSE(f.bluez().is_connected(kRadio));
  EXPECT_FALSE(f.bluez().is_discovering());

  // The abandoned write is no failure to report; a new link starts with nothing queued.
  f.bluez().set_behaviour(kRadio, "WriteValue", "ok");
  f.send(RadioOp::connect());
  f.expect_events({kStarting, kLooking, kConnectingUvPro, kConnectedUvPro, kOff, kLooking, kConnectingUvPro,
                   kConnectedUvPro});
  EXPECT_EQ(f.bluez().calls(kRadio),
            (Calls{"Connect", "StartNotify", "WriteValue", "WriteValue", "Disconnect", "Connect", "StartNotify",
                   "WriteValue"}));
}

// Counts the page's statuses as they come, and waits for them.
class StatusCounter {
 public:
  void told(const std::string& e) {
    {
      std::lock_guard lk(m_);
      ++counts_[e];
    }
    cv_.notify_all();
  }
  size_t count(const std::string& e) {
    std::lock_guard lk(m_);
    return counts_[e];
  }
  bool wait_for(const std::string& e, size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, limit, [&] { return counts_[e] >= n; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::string, size_t> counts_;
};

// A search aborted at any of its steps sends nothing to the bus after "Radio off.": its
// scan stays off, whether the Disconnect came at once, while the scan was being started,
// or once it had started.
TEST(BluezController, RapidConnectDisconnectPairsNeverLeaveTheScanOn) {
  StatusCounter statuses;  // first: the controller may tell until the fixture has stopped it
  BluezRadioFixture f;
  f.bluez().add_device(kOther, "Headphones");  // seen by every pass, never a candidate
  f.window->on_event = [&](const std::string& e) { statuses.told(e); };
  f.start();
  size_t calls_at_off = 0;
  for (size_t round = 1; round <= 400; ++round) {
    // Nothing reached the adapter between the last round's "Radio off." and now.
    ASSERT_EQ(f.bluez().calls("hci0").size(), calls_at_off) << "round " << round;
    const size_t looked = statuses.count(kLooking);
    f.send(RadioOp::connect());
    switch (round % 4) {
      case 0:
      case 1:  // at once: the likeliest to meet the search's first bus call on its way
        break;
      case 2:  // the scan's first call has reached BlueZ, its answer is on the way
        ASSERT_TRUE(test::wait_until([&] { return f.bluez().calls("hci0").size() > calls_at_off; }));
        break;
      case 3:  // the scan has started
        ASSERT_TRUE(statuses.wait_for(kLooking, looked + 1));
        break;
    }
    f.send(RadioOp::disconnect());
    ASSERT_TRUE(statuses.wait_for(kOff, round)) << "round " << round;
    const Calls calls = f.bluez().calls("hci0");
    ASSERT_FALSE(f.bluez().is_discovering()) << "round " << round << ": " << ::testing::PrintToString(calls);
    ASSERT_EQ(calls.back(), "StopDiscovery") << "round " << round;
    calls_at_off = calls.size();
  }
  EXPECT_EQ(f.bluez().calls("hci0").size(), calls_at_off);
  EXPECT_FALSE(f.bluez().is_discovering());
}

// --- no adapter ----------------------------------------------------------------------------

struct NoAdapterCase {
  const char* name;
  BluezMock::Options options;
  bool no_bus = false;
};

void PrintTo(const NoAdapterCase& c, std::ostream* os) { *os << c.name; }

class NoAdapter : public ::testing::TestWithParam<NoAdapterCase> {};

TEST_P(NoAdapter, IsToldAndLookedUpAgainOnlyAfterDisconnectAndConnect) {
  BluezRadioFixture f(GetParam().options, GetParam().no_bus);
  f.start();
  f.send(RadioOp::connect());
  ASSERT_EQ(f.events(2), (Events{kStarting, kNoAdapterMeanwhile}));
  // A second Connect while that search runs repeats no lookup.
  f.send(RadioOp::connect());
  f.expect_events({kStarting, kNoAdapterMeanwhile});
  f.send(RadioOp::disconnect());
  f.send(RadioOp::connect());
  f.expect_events({kStarting, kNoAdapterMeanwhile, kOff, kStarting, kNoAdapterMeanwhile});
}

INSTANTIATE_TEST_SUITE_P(BluezController, NoAdapter,
                         ::testing::Values(NoAdapterCase{"BluezWithoutAdapters", {.bluez = true, .adapter = false}},
                                           NoAdapterCase{"BusWithoutBluez", {.bluez = false}},
                                           NoAdapterCase{"NoBusAtAll", {}, true}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(BluezController, AnAdapterThatAppearsIsFoundByTheNextLookup) {
  BluezRadioFixture f({.bluez = true, .adapter = false});
  f.start();
  f.send(RadioOp::connect());
  ASSERT_EQ(f.events(2), (Events{kStarting, kNoAdapterMeanwhile}));
  f.bluez().add_adapter("hci0");
  f.bluez().add_radio(kRadio, "UV-PRO");
  f.send(RadioOp::disconnect());
  f.send(RadioOp::connect());
  f.expect_events({kStarting, kNoAdapterMeanwhile, kOff, kStarting, kLooking, kConnectingUvPro, kConnectedUvPro});
}

// --- the system bus going away -------------------------------------------------------------

double process_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

class BusKilled : public ::testing::TestWithParam<bool> {};

TEST_P(BusKilled, UnderALiveLinkTheLinkIsLostOnceAndTheControllerStaysResponsive) {
  const bool writing = GetParam();
  BluezRadioFixture f;
  link_radio(f);
  Events lost = {kStarting, kLooking, kConnectingUvPro, kConnectedUvPro};
  if (writing) {
    // The controller waits for a write that the radio never answers when the bus goes.
    f.bluez().set_behaviour(kRadio, "WriteValue", "hang");
    f.send(RadioOp::send(counting(10)));
    ASSERT_TRUE(test::wait_until([&] { return f.bluez().calls(kRadio).size() == 4; }));
    lost.push_back(kWriteFailed);
  }
  f.bluez().kill_bus();
  // The adapter is kept, but its scan can't start any more: the search goes on without it.
  lost.push_back(kReconnecting);
  lost.push_back(kDidntStartMeanwhile);
  f.expect_events(lost);

  // No storm of wake-ups from the ended streams: the process stays nearly idle.
  const double cpu = process_cpu_seconds();
  std::this_thread::sleep_for(1s);
  EXPECT_LT(process_cpu_seconds() - cpu, 0.5);
  EXPECT_EQ(f.events(0), lost);

  Events all = lost;
  for (int round = 0; round < 2; ++round) {
    const size_t before = f.events(0).size();
    const auto asked = std::chrono::steady_clock::now();
    f.send(RadioOp::disconnect());
    ASSERT_EQ(f.events(before + 1).back(), kOff);
    EXPECT_LT(f.time_of(before) - asked, 2s);
    f.send(RadioOp::connect());
    ASSERT_EQ(f.events(before + 2).back(), kDidntStartMeanwhile);
    all.push_back(kOff);
    all.push_back(kDidntStartMeanwhile);
  }
  f.expect_events(all);
}

INSTANTIATE_TEST_SUITE_P(BluezController, BusKilled, ::testing::Bool(),
                         [](const auto& p) { return std::string(p.param ? "WhileAFrameIsWritten" : "WhileIdle"); });

TEST(BluezController, BluetoothdCrashingUnderALiveLinkIsALostLinkAndARestartedOneIsUsedAgain) {
  BluezRadioFixture f;
  link_radio(f);
  // Nothing is said about the link: BlueZ's name simply loses its owner.
  f.bluez().crash_bluez();
  Events all = {kStarting, kLooking, kConnectingUvPro, kConnectedUvPro, kReconnecting, kDidntStartMeanwhile};
  f.expect_events(all);

  // Back again (as systemd restarts it), with the radio: Disconnect and Connect link it.
  f.bluez().start_bluez();
  f.bluez().add_radio(kRadio, "UV-PRO");
  f.send(RadioOp::disconnect());
  f.send(RadioOp::connect());
  for (const auto& e : {kOff, kLooking, kConnectingUvPro, kConnectedUvPro}) all.push_back(e);
  f.expect_events(all);
  EXPECT_EQ(f.bluez().written(kRadio), std::vector<Bytes>{kSetup});
}

// --- BlueZ answering with errors -----------------------------------------------------------

struct ErrorCase {
  const char* name;
  std::string target, method, behaviour;
  Events told;  // after "Starting Bluetooth…"
  Calls radio_calls;
  // Only a case whose services never resolve waits this out.
  std::chrono::milliseconds services_resolved = 10s;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class BluezErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(BluezErrors, GiveTheSetUpsTextsAndNeverADisconnect) {
  const ErrorCase& c = GetParam();
  BluezRadioFixture f({}, false, test_limits(c.services_resolved));
  f.bluez().add_radio(kRadio, "UV-PRO");
  f.bluez().set_behaviour(c.target, c.method, c.behaviour);
  f.start();
  f.send(RadioOp::connect());
  Events expected = {kStarting};
  expected.insert(expected.end(), c.told.begin(), c.told.end());
  ASSERT_EQ(f.events(expected.size()), expected);
  f.send(RadioOp::disconnect());
  expected.push_back(kOff);
  f.expect_events(expected);
  EXPECT_EQ(f.bluez().calls(kRadio), c.radio_calls);
  EXPECT_FALSE(f.bluez().is_discovering());
}

INSTANTIATE_TEST_SUITE_P(
    BluezController, BluezErrors,
    ::testing::Values(
        ErrorCase{"ConnectFails", kRadio, "Connect", "error:org.bluez.Error.Failed",
                  {kLooking, kConnectingUvPro, kCouldntConnect}, {"Connect"}},
        ErrorCase{"ServicesNeverResolved", kRadio, "Resolve", "hang",
                  {kLooking, kConnectingUvPro, kCouldntRead}, {"Connect"}, 500ms},
        ErrorCase{"SubscribeRefused", kRadio, "StartNotify", "error:org.bluez.Error.NotPermitted",
                  {kLooking, kConnectingUvPro, kNotAccepted}, {"Connect", "StartNotify"}},
        ErrorCase{"SetUpWriteFails", kRadio, "WriteValue", "error:org.bluez.Error.Failed",
                  {kLooking, kConnectingUvPro, kNotAccepted}, {"Connect", "StartNotify", "WriteValue"}},
        ErrorCase{"ScanDoesNotStart", "hci0", "StartDiscovery", "error:org.bluez.Error.NotReady",
                  {kDidntStartMeanwhile}, {}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(BluezController, AFailedDisconnectStillSaysRadioOffAndTheStillConnectedRadioIsNotConnectedAgain) {
  BluezRadioFixture f;
  link_radio(f);
  f.bluez().set_behaviour(kRadio, "Disconnect", "error:org.bluez.Error.Failed");
  f.send(RadioOp::disconnect());
  f.send(RadioOp::connect());
  f.expect_events({kStarting, kLooking, kConnectingUvPro, kConnectedUvPro, kOff, kLooking, kConnectingUvPro,
                   kConnectedUvPro});
  EXPECT_EQ(f.bluez().calls(kRadio),
            (Calls{"Connect", "StartNotify", "WriteValue", "Disconnect", "StartNotify", "WriteValue"}));
}

TEST(BluezController, AFailedFrameWriteIsToldAndTheLinkStays) {
  BluezRadioFixture f;
  link_radio(f);
  f.bluez().set_behaviour(kRadio, "WriteValue", "error:org.bluez.Error.Failed");
  f.send(RadioOp::send(counting(10)));
  ASSERT_EQ(f.events(5).back(), kWriteFailed);
  f.bluez().set_behaviour(kRadio, "WriteValue", "ok");
  f.send(RadioOp::send(counting(3)));
  const auto expected = concat({{kSetup}, ble_frame_messages(counting(3))});
  ASSERT_TRUE(test::wait_until([&] { return f.bluez().written(kRadio).size() >= expected.size(); }));
  EXPECT_EQ(f.bluez().written(kRadio), expected);
  f.expect_events({kStarting, kLooking, kConnectingUvPro, kConnectedUvPro, kWriteFailed});
}

// --- notifications that are no frame -------------------------------------------------------

TEST(BluezController, MalformedAndForeignNotificationsAreIgnored) {
  BluezRadioFixture f;
  link_radio(f);
  f.bluez().notify(kRadio, {0x00});
  f.bluez().notify(kRadio, {0x00, 0x02, 0x00, 0x09, 0x01, 0x80, 0x07});  // a frame message with a bad status
  f.bluez().notify(kRadio, {0x00, 0x02, 0x00, 0x44, 0x00});              // an unknown command
  f.bluez().notify(kRadio, {0x00, 0x02, 0x00, 0x09, 0x02, 0x00, 0x07});  // a first fragment, never finished…
  // …and a whole frame on the write characteristic, which is not the radio's notify one.
  f.bluez().change_value(kRadio, kWriteUuid, {0x00, 0x02, 0x00, 0x09, 0x02, 0x80, 0x07});
  f.bluez().send_frame(kRadio, {1, 2, 3});
  f.expect_events({kStarting, kLooking, kConnectingUvPro, kConnectedUvPro, "rx AQID"});
  EXPECT_TRUE(f.bluez().is_connected(kRadio));
}

}  // namespace
}  // namespace pelliton
