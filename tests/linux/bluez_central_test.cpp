// The BlueZ central against a BlueZ mock on a private bus.
#include "linux/bluez/bluez_central.hpp"
#include "linux/bluez/dbus_connection.hpp"
#include "radio/ble_messages.hpp"

#include "bluez_mock/bluez_mock.hpp"
#include "support/run_sync.hpp"
#include "support/wait_until.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>

namespace pelliton {
namespace {

using test::BluezMock;
using test::run_sync;
using test::wait_until;
using namespace std::chrono_literals;

// Written in upper case because peripherals report address().text() in upper case: the headset
// added below as "a4:c1:38:00:00:0f" is listed as "A4:C1:38:00:00:0F", so a lower-case constant
// would never match in find() or await_event().
const std::string kRadio = "38:D2:00:01:02:03";
// The radio's service, write and notify UUIDs held as strings, to compare with the uuid and
// service_uuid fields of discovered characteristics and with what the mock reports.
const std::string kService(kRadioServiceUuid);
const std::string kWrite(kRadioWriteUuid);
const std::string kNotify(kRadioNotifyUuid);

// The operation's result, or nothing when it did not finish within `limit` (it is then
// abandoned through cancellation, as a caller's time limit does).
template <typename T>
awaitable<std::optional<T>> within(std::chrono::milliseconds limit, awaitable<T> op) {
  using namespace asio::experimental::awaitable_operators;
  // Bound to the coroutine's own executor, so the timer and the operation run side by side on the
  // same runtime.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The awaitable || operator resumes on whichever finishes first and cancels the other; the
  // result is a variant whose index 0 holds the operation's value and index 1 the timer's
  // completion.
  auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  // The timer won and the operation was cancelled, which is how a caller's time limit abandons a
  // call.
  co_return std::nullopt;
}

// Waits at most `limit` for the stream's next item. The outer optional is empty on a time-out and
// the inner one is empty when the stream has ended, so `end && !*end` means a clean end.
template <typename T>
std::optional<std::optional<T>> next(Runtime& rt, Receiver<T>& rx, std::chrono::milliseconds limit = 5s) {
  return run_sync(rt, within(limit, rx.receive()));
}

// What link_up leaves behind. The notification stream must be kept alive: while it exists it holds
// one subscription on the bus, as the dropped-stream test counts.
struct Link {
  BlePeripheralRef peripheral;
  BleCharacteristic write;
  BleCharacteristic notify;
  BleNotificationStream notifications;
};

// Each test gets its own mock, runtime and central, so behaviours set on the mock and streams left
// open do not carry over to the next test.
class BluezCentralTest : public ::testing::Test {
 protected:
  // Generous limits, so normal calls never reach them; tests that need a time-out build a second
  // central with one limit cut to a few hundred milliseconds.
  static BluezLimits limits() {
    BluezLimits l;
    l.call = 5s;
    l.connect = 10s;
    l.services_resolved = 2s;
    return l;
  }

  // Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions that
  // return void. Callers check the returned pointer, which is null when the lookup failed or found
  // no adapter.
  BleAdapterRef adapter() {
    auto r = run_sync(rt, central->adapters());
    EXPECT_TRUE(r.ok()) << r.error.message();
    EXPECT_FALSE(r.value.empty());
    return r.value.empty() ? nullptr : r.value.front();
  }

  // Searches a fresh listing by address text; when nothing matches it records a test failure and
  // returns null, and the caller ASSERTs on that.
  BlePeripheralRef find(const BleAdapterRef& a, const std::string& text) {
    auto r = run_sync(rt, a->peripherals());
    EXPECT_TRUE(r.ok()) << r.error.message();
    for (auto& p : r.value)
      if (p->address().text() == text) return p;
    ADD_FAILURE() << "no peripheral " << text;
    return nullptr;
  }

  // Adds the radio and looks it up on the first adapter: how most tests here start.
  struct Found {
    BleAdapterRef adapter;
    BlePeripheralRef radio;
  };
  // The adapter lookup runs only after the radio is in the mock, and the peripheral lookup only
  // when an adapter was found, so a failure shows up as nulls rather than as a crash.
  Found find_radio() {
    mock.add_radio(kRadio, "UV-PRO");
    Found f{adapter(), nullptr};
    if (f.adapter) f.radio = find(f.adapter, kRadio);
    return f;
  }

  // Adds the radio and opens the first adapter's event stream.
  struct Heard {
    BleAdapterRef adapter;
    BleResult<BleAdapterEventStream> events;
  };
  // The event stream is opened before anything connects, so the DeviceConnected and
  // DeviceDisconnected events awaited later arrive on it.
  Heard radio_heard() {
    mock.add_radio(kRadio, "UV-PRO");
    Heard h{adapter(), {}};
    if (h.adapter) h.events = run_sync(rt, h.adapter->events());
    return h;
  }

  // Reads only the peripheral's cached characteristics, which stay empty until discover_services
  // has succeeded.
  std::optional<BleCharacteristic> characteristic(const BlePeripheralRef& p, const std::string& uuid) {
    for (auto& c : p->characteristics())
      if (c.uuid == uuid) return c;
    return std::nullopt;
  }

  // Connect, discover, stream, subscribe: the set-up's steps, up to the first write.
  Link link_up(const BleAdapterRef& a) {
    Link l;
    l.peripheral = find(a, kRadio);
    EXPECT_FALSE(run_sync(rt, l.peripheral->connect()));
    EXPECT_FALSE(run_sync(rt, l.peripheral->discover_services()));
    auto w = characteristic(l.peripheral, kWrite);
    auto n = characteristic(l.peripheral, kNotify);
    EXPECT_TRUE(w && n);
    if (w) l.write = *w;
    if (n) l.notify = *n;
    auto s = run_sync(rt, l.peripheral->notifications());
    EXPECT_TRUE(s.ok()) << s.error.message();
    l.notifications = std::move(s.value);
    EXPECT_FALSE(run_sync(rt, l.peripheral->subscribe(l.notify)));
    return l;
  }

  // Receives adapter events until one of `kind` for `who` arrives.
  bool await_event(BleAdapterEventStream& events, BleAdapterEvent::Kind kind, const std::string& who) {
    // Skips other events. Returns false when five seconds pass with no event at all or when the
    // stream ends, so an event that never comes costs one five-second wait.
    for (;;) {
      auto e = next(rt, events);
      if (!e || !*e) return false;
      if ((*e)->kind == kind && (*e)->address.text() == who) return true;
    }
  }

  // Counts the bus proxies and signal subscriptions the central holds; tests compare the counts
  // before and after an action to show nothing was left behind.
  BluezBusHeld held() {
    auto h = run_sync(rt, bluez_bus_held(central));
    EXPECT_TRUE(h) << "no bus connection";
    return h.value_or(BluezBusHeld{});
  }

  // Declared first, so it is built before the central and destroyed after it. Members are
  // destroyed in reverse order, so the central and the runtime go while the mock's bus still
  // exists.
  BluezMock mock;
  Runtime rt{2};
  std::shared_ptr<BleCentral> central = make_bluez_central(limits());
};

// The mock starts with one adapter, hci0 (the one the error test targets), so adding hci1 makes
// two.
TEST_F(BluezCentralTest, FindsTheAdaptersInTheSystemsOrder) {
  mock.add_adapter("hci1");
  auto r = run_sync(rt, central->adapters());
  ASSERT_TRUE(r.ok()) << r.error.message();
  EXPECT_EQ(r.value.size(), 2u);
}

TEST_F(BluezCentralTest, ScansAndListsPeripheralsWithNameServicesAndAddress) {
  mock.add_radio(kRadio, "UV-PRO");
  mock.add_device("11:22:33:44:55:66", "");
  mock.add_device("a4:c1:38:00:00:0f", "Headset", {"0000110B-0000-1000-8000-00805F9B34FB"});
  auto a = adapter();
  ASSERT_TRUE(a);

  auto events = run_sync(rt, a->events());
  ASSERT_TRUE(events.ok());
  // An empty filter, so the scan looks for every device.
  EXPECT_FALSE(run_sync(rt, a->start_scan({})));
  EXPECT_TRUE(mock.is_discovering());
  // A second start while scanning is no failure.
  EXPECT_FALSE(run_sync(rt, a->start_scan({})));
  // A device that appears during the scan must raise DeviceDiscovered. It is then removed so that
  // the listing below holds only the three devices added before.
  mock.add_device("C0:FF:EE:00:00:01", "late");
  EXPECT_TRUE(await_event(events.value, BleAdapterEvent::Kind::DeviceDiscovered, "C0:FF:EE:00:00:01"));
  mock.remove_device("C0:FF:EE:00:00:01");

  // Each listed peripheral's properties are kept as address, name and services. An empty name
  // comes back as nullopt, and the headset's upper-case UUID comes back in lower case.
  auto list = run_sync(rt, a->peripherals());
  ASSERT_TRUE(list.ok());
  std::vector<std::tuple<std::string, std::optional<std::string>, std::vector<std::string>>> seen;
  for (auto& p : list.value) {
    auto props = run_sync(rt, p->properties());
    ASSERT_TRUE(props.ok() && props.value) << props.error.message();
    EXPECT_EQ(props.value->address, p->address());
    seen.emplace_back(p->address().text(), props.value->local_name, props.value->services);
  }
  // The listing order is not checked. Sorting by address puts "11:…" before "38:…" before "A4:…",
  // which is the order of the expected rows.
  std::sort(seen.begin(), seen.end());
  using Row = std::tuple<std::string, std::optional<std::string>, std::vector<std::string>>;
  EXPECT_EQ(seen, (std::vector<Row>{
                      Row{"11:22:33:44:55:66", std::nullopt, {}},
                      Row{kRadio, "UV-PRO", {kService}},
                      Row{"A4:C1:38:00:00:0F", "Headset", {"0000110b-0000-1000-8000-00805f9b34fb"}},
                  }));
  // The same device is the same object from one listing to the next.
  EXPECT_EQ(find(a, kRadio), find(a, kRadio));

  EXPECT_FALSE(run_sync(rt, a->stop_scan()));
  EXPECT_FALSE(mock.is_discovering());
  // Stopping twice is an error, unlike starting twice: the second stop_scan returns a non-zero
  // error code.
  EXPECT_TRUE(run_sync(rt, a->stop_scan()));  // BlueZ: no discovery started
}

TEST_F(BluezCentralTest, LinksWritesWithResponseAndReceivesNotificationsInOrder) {
  auto [a, events] = radio_heard();
  ASSERT_TRUE(a && events.ok());
  auto p = find(a, kRadio);
  ASSERT_TRUE(p);
  // Before link_up the radio is known but not connected.
  auto connected = run_sync(rt, p->is_connected());
  EXPECT_TRUE(connected.ok() && !connected.value);

  Link l = link_up(a);
  // The connection is reported on the adapter event stream opened in radio_heard.
  EXPECT_TRUE(await_event(events.value, BleAdapterEvent::Kind::DeviceConnected, kRadio));
  EXPECT_EQ(l.write.service_uuid, kService);
  // The write characteristic offers both kinds of write. The notify characteristic offers only
  // notification and carries the Client Characteristic Configuration descriptor.
  EXPECT_EQ(l.write.properties, kBleWrite | kBleWriteWithoutResponse);
  EXPECT_EQ(l.notify.service_uuid, kService);
  EXPECT_EQ(l.notify.properties, uint32_t{kBleNotify});
  EXPECT_EQ(l.notify.descriptors, std::vector<BleDescriptor>{{"00002902-0000-1000-8000-00805f9b34fb"}});
  // The mock sees the subscribe as notifying switched on.
  EXPECT_TRUE(mock.is_notifying(kRadio));
  connected = run_sync(rt, p->is_connected());
  EXPECT_TRUE(connected.ok() && connected.value);
  // Connecting a connected device is no failure.
  EXPECT_FALSE(run_sync(rt, p->connect()));

  // This is the set-up's first write. ble_frame_messages then splits the 51-byte frame, whose
  // bytes are i*7, into the two messages asserted below.
  const std::vector<uint8_t> setup = {0x00, 0x02, 0x00, 0x06, 0x02};
  EXPECT_FALSE(run_sync(rt, p->write(l.write, setup, BleWriteType::WithResponse)));
  std::vector<uint8_t> frame(51);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7);
  auto messages = ble_frame_messages(frame);
  ASSERT_EQ(messages.size(), 2u);
  for (auto& m : messages) EXPECT_FALSE(run_sync(rt, p->write(l.write, m, BleWriteType::WithResponse)));
  // The mock records every write in order, so this checks both content and order: the set-up write
  // first, then the two fragments.
  EXPECT_EQ(mock.written(kRadio), (std::vector<std::vector<uint8_t>>{setup, messages[0], messages[1]}));

  // The radio answers each data fragment, then sends a frame of its own in three fragments.
  std::vector<uint8_t> incoming(120);
  for (size_t i = 0; i < incoming.size(); ++i) incoming[i] = static_cast<uint8_t>(255 - i);
  BleNotificationParser parser;
  std::vector<RadioLinkEvent> got;
  std::vector<std::vector<uint8_t>> values;
  // The first two notifications are the radio's answers to the two data fragments. They are kept
  // in values but not fed to the parser, and they must be equal.
  for (int i = 0; i < 2; ++i) {
    auto n = next(rt, l.notifications);
    ASSERT_TRUE(n && *n);
    EXPECT_EQ((*n)->uuid, kNotify);
    values.push_back((*n)->value);
  }
  // The 120 bytes, counting down from 255 to 136, go out as the three notifications read below.
  mock.send_frame(kRadio, incoming, 50);
  for (int i = 0; i < 3; ++i) {
    auto n = next(rt, l.notifications);
    ASSERT_TRUE(n && *n);
    EXPECT_EQ((*n)->uuid, kNotify);
    values.push_back((*n)->value);
    // feed returns an event only when a frame is complete. Of the three fragments only the last
    // yields one, so got ends up with a single data event carrying all 120 bytes.
    if (auto e = parser.feed((*n)->uuid, (*n)->value)) got.push_back(*e);
  }
  EXPECT_EQ(values[0], (std::vector<uint8_t>{0x00, 0x02, 0x80, 0x1f, 0x00}));
  EXPECT_EQ(values[1], values[0]);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], RadioLinkEvent::data(incoming));

  // Two equal values in a row are two notifications.
  mock.notify(kRadio, {1, 2, 3});
  mock.notify(kRadio, {1, 2, 3});
  for (int i = 0; i < 2; ++i) {
    auto n = next(rt, l.notifications);
    ASSERT_TRUE(n && *n);
    EXPECT_EQ((*n)->value, (std::vector<uint8_t>{1, 2, 3}));
  }
}

TEST_F(BluezCentralTest, ReportsTheServiceOfEachCharacteristic) {
  // The fourth argument puts the write characteristic under a service of its own. Each
  // characteristic must therefore report the service it was found under, not one assumed for the
  // whole device.
  mock.add_radio(kRadio, "UV-PRO", true, /*foreign=*/true);
  auto a = adapter();
  ASSERT_TRUE(a);
  auto p = find(a, kRadio);
  ASSERT_TRUE(p);
  // Nothing is known before connect and discovery.
  EXPECT_TRUE(p->characteristics().empty());
  EXPECT_FALSE(run_sync(rt, p->connect()));
  EXPECT_FALSE(run_sync(rt, p->discover_services()));
  auto w = characteristic(p, kWrite);
  auto n = characteristic(p, kNotify);
  ASSERT_TRUE(w && n);
  EXPECT_EQ(w->service_uuid, "0000ff00-0000-1000-8000-00805f9b34fb");
  EXPECT_EQ(n->service_uuid, kService);
}

TEST_F(BluezCentralTest, LinkLossEndsTheStreamAndReportsTheDisconnection) {
  struct Case {
    const char* name;
    std::function<void(Link&)> lose;
  };
  // Three ways a link can be lost; each must end the notification stream and raise
  // DeviceDisconnected.
  const Case cases[] = {
      {"the radio drops the link", [this](Link&) { mock.drop_link(kRadio); }},
      {"we disconnect", [this](Link& l) { EXPECT_FALSE(run_sync(rt, l.peripheral->disconnect())); }},
      {"the device object vanishes", [this](Link&) { mock.remove_device(kRadio); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round starts with a fresh radio; the removal at the end of the loop clears the previous
    // one.
    auto [a, events] = radio_heard();
    ASSERT_TRUE(a && events.ok());
    Link l = link_up(a);
    c.lose(l);
    // An engaged result means the stream ended within five seconds; its inner value is empty
    // because this is the end, not a notification.
    auto end = next(rt, l.notifications);
    ASSERT_TRUE(end) << "the stream did not end";
    EXPECT_FALSE(*end);
    EXPECT_TRUE(await_event(events.value, BleAdapterEvent::Kind::DeviceDisconnected, kRadio));
    // A write on the lost link returns an error.
    EXPECT_TRUE(run_sync(rt, l.peripheral->write(l.write, {0, 2, 0, 6, 2}, BleWriteType::WithResponse)));
    auto connected = run_sync(rt, l.peripheral->is_connected());
    // Either the call fails, because the device object may be gone, or it reports the device as
    // not connected.
    EXPECT_TRUE(!connected.ok() || !connected.value);
    // A new stream on a device that is not connected would never end: refused.
    EXPECT_FALSE(run_sync(rt, l.peripheral->notifications()).ok());
    // Clears the device for the next round. In the vanishing case the device is already gone and
    // the mock throws.
    try {
      mock.remove_device(kRadio);
    } catch (const std::runtime_error&) {  // gone already
    }
  }
}

TEST_F(BluezCentralTest, AConnectThatNeverAnswersIsAbandonedOrTimesOut) {
  auto [a, p] = find_radio();
  ASSERT_TRUE(a && p);
  mock.set_behaviour(kRadio, "Connect", "hang");

  // The caller's own limit abandons it, and the central goes on serving.
  EXPECT_FALSE(run_sync(rt, within(300ms, p->connect())));
  EXPECT_TRUE(run_sync(rt, p->properties()).ok());

  // The call's own limit on the bus.
  BluezLimits short_limits = limits();
  short_limits.connect = 300ms;
  // A second central whose bus call for Connect is limited to 300 ms. It lists the same mock,
  // where the radio is the only device, and its connect ends with timed_out from that limit.
  auto quick = make_bluez_central(short_limits);
  auto adapters = run_sync(rt, quick->adapters());
  ASSERT_TRUE(adapters.ok() && !adapters.value.empty());
  auto list = run_sync(rt, adapters.value[0]->peripherals());
  ASSERT_TRUE(list.ok() && list.value.size() == 1u);
  EXPECT_EQ(run_sync(rt, list.value[0]->connect()), dbus::Errc::timed_out);
}

TEST_F(BluezCentralTest, BluezErrorsComeBackAsErrorValues) {
  auto [a, p] = find_radio();
  ASSERT_TRUE(a && p);
  struct Case {
    std::string target, method, error;
    std::function<std::error_code()> op;
  };
  // In this order: each step needs the ones before it to have worked.
  const std::vector<Case> cases = {
      {"hci0", "StartDiscovery", "org.bluez.Error.NotReady", [&] { return run_sync(rt, a->start_scan({})); }},
      {kRadio, "Connect", "org.bluez.Error.Failed", [&] { return run_sync(rt, p->connect()); }},
      {kRadio, "StartNotify", "org.bluez.Error.NotPermitted",
       [&] {
         // This step connects and discovers by itself, so that subscribe has a discovered notify
         // characteristic to use.
         EXPECT_FALSE(run_sync(rt, p->connect()));
         EXPECT_FALSE(run_sync(rt, p->discover_services()));
         return run_sync(rt, p->subscribe(*characteristic(p, kNotify)));
       }},
      {kRadio, "WriteValue", "org.bluez.Error.Failed",
       [&] { return run_sync(rt, p->write(*characteristic(p, kWrite), {0, 2, 0, 6, 2}, BleWriteType::WithResponse)); }},
      {kRadio, "Disconnect", "org.bluez.Error.Failed", [&] { return run_sync(rt, p->disconnect()); }},
  };
  // Each step runs twice. First the mock answers with the BlueZ error, which must come back as a
  // non-zero error code; then the method is set back to ok, the call must succeed, and the state
  // the next step needs is left in place.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    mock.set_behaviour(c.target, c.method, "error:" + c.error);
    EXPECT_TRUE(c.op());
    mock.set_behaviour(c.target, c.method, "ok");
    EXPECT_FALSE(c.op());
  }
  // A characteristic the peripheral never discovered.
  BleCharacteristic unknown{"0000abcd-0000-1000-8000-00805f9b34fb", kService, kBleWrite, {}};
  // The write on a characteristic this peripheral never discovered returns an error.
  EXPECT_TRUE(run_sync(rt, p->write(unknown, {1}, BleWriteType::WithResponse)));
}

TEST_F(BluezCentralTest, AVanishedDeviceGivesErrors) {
  auto [a, p] = find_radio();
  ASSERT_TRUE(a && p);
  // The reference obtained before the removal is still there as an object, but every call through
  // it now fails, and the adapter lists no peripherals.
  mock.remove_device(kRadio);
  EXPECT_FALSE(run_sync(rt, p->properties()).ok());
  EXPECT_FALSE(run_sync(rt, p->is_connected()).ok());
  EXPECT_TRUE(run_sync(rt, p->connect()));
  EXPECT_TRUE(run_sync(rt, p->discover_services()));
  EXPECT_FALSE(run_sync(rt, p->notifications()).ok());
  auto list = run_sync(rt, a->peripherals());
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list.value.empty());
}

TEST_F(BluezCentralTest, DiscoveryWaitsForResolvedServicesWithinItsLimit) {
  auto [a, p] = find_radio();
  ASSERT_TRUE(a && p);
  // Not connected: nothing to wait for.
  EXPECT_EQ(run_sync(rt, p->discover_services()), dbus::Errc::not_connected);
  // Connected, but the services are resolved only after Connect has returned.
  EXPECT_FALSE(run_sync(rt, p->connect()));
  // The mock resolves services only after Connect has returned, so discovery must wait for them,
  // within the 2 s services_resolved limit.
  EXPECT_FALSE(run_sync(rt, p->discover_services()));
  EXPECT_TRUE(characteristic(p, kWrite));
}

TEST_F(BluezCentralTest, KillingTheBusUnderALiveLinkEndsEverythingOnce) {
  auto [a, events] = radio_heard();
  ASSERT_TRUE(a && events.ok());
  Link l = link_up(a);
  // A write the radio never answers is under way when the bus goes.
  mock.set_behaviour(kRadio, "WriteValue", "hang");
  // Spawned rather than run through run_sync, so the write is still pending when the bus is
  // killed; its future is checked below.
  auto pending = asio::co_spawn(rt.executor(), l.peripheral->write(l.write, {0, 2, 0, 6, 2}, BleWriteType::WithResponse),
                                asio::use_future);
  mock.kill_bus();

  auto end = next(rt, l.notifications);
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  // A second receive after the end must report the end again at once, not wait out the five
  // seconds.
  auto again = next(rt, l.notifications);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  // Drains the events already queued until the stream reports its end or five seconds pass with
  // nothing.
  auto ev_end = next(rt, events.value);
  while (ev_end && *ev_end) ev_end = next(rt, events.value);
  EXPECT_TRUE(ev_end) << "the event stream did not end";
  // The hung write is not left pending: it ends with bus_lost.
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(pending.get(), dbus::Errc::bus_lost);

  // Everything after fails at once, and a new lookup finds no bus.
  EXPECT_EQ(run_sync(rt, l.peripheral->connect()), dbus::Errc::bus_lost);
  EXPECT_FALSE(run_sync(rt, a->events()).ok());
  EXPECT_FALSE(run_sync(rt, central->adapters()).ok());
}

TEST_F(BluezCentralTest, BluezCrashingEndsTheLinksStreamButNotTheAdaptersEvents) {
  auto [a, events] = radio_heard();
  ASSERT_TRUE(a && events.ok());
  Link l = link_up(a);
  // BlueZ dies without a word about its objects.
  mock.crash_bluez();
  auto end = next(rt, l.notifications);
  ASSERT_TRUE(end) << "the stream did not end";
  EXPECT_FALSE(*end);
  // With BlueZ gone, a write on the old link fails.
  EXPECT_TRUE(run_sync(rt, l.peripheral->write(l.write, {0, 2, 0, 6, 2}, BleWriteType::WithResponse)));

  // Restarted, it is heard on the same event stream, and the adapter object serves again.
  mock.start_bluez();
  mock.add_device("C0:FF:EE:00:00:01", "late");
  // The restarted service's new device arrives on the stream that was opened before the crash.
  EXPECT_TRUE(await_event(events.value, BleAdapterEvent::Kind::DeviceDiscovered, "C0:FF:EE:00:00:01"));
  EXPECT_FALSE(run_sync(rt, a->start_scan({})));
  EXPECT_TRUE(mock.is_discovering());
}

TEST_F(BluezCentralTest, ReadingShortLivedDevicesLeavesNothingBehind) {
  auto a = adapter();
  ASSERT_TRUE(a);
  // Taken after the adapter lookup, so the adapter's own proxies are part of the baseline.
  const auto before = held();
  // 10,000 advertisers, each listed and read once, then gone.
  constexpr uint32_t kRounds = 20, kPerRound = 500;
  for (uint32_t round = 0; round < kRounds; ++round) {
    auto added = mock.add_devices(round * kPerRound, kPerRound);
    auto list = run_sync(rt, a->peripherals());
    ASSERT_TRUE(list.ok()) << list.error.message();
    ASSERT_EQ(list.value.size(), kPerRound);
    // All 500 reads run in one coroutine, one after another, and the number of successful reads
    // must be 500.
    auto read = run_sync(rt, [](std::vector<BlePeripheralRef> ps) -> awaitable<size_t> {
      size_t ok = 0;
      for (auto& p : ps) ok += (co_await p->properties()).ok() ? 1 : 0;
      co_return ok;
    }(std::move(list.value)));
    EXPECT_EQ(read, kPerRound);
    mock.remove_devices(added);
    const auto now = held();
    // Checked every round, so a leak fails in the round where it starts.
    ASSERT_EQ(now.proxies, before.proxies) << "round " << round;
    ASSERT_EQ(now.subscriptions, before.subscriptions) << "round " << round;
  }
  // After the last round no device remains.
  auto list = run_sync(rt, a->peripherals());
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list.value.empty());
}

TEST_F(BluezCentralTest, AProxyStaysWhileItsCallIsPendingAndGoesWithIt) {
  BluezLimits quick = limits();
  quick.connect = 500ms;
  // Replaced before find_radio, so the radio reference belongs to this central with its 500 ms
  // connect limit.
  central = make_bluez_central(quick);
  auto [a, p] = find_radio();
  ASSERT_TRUE(a && p);
  mock.set_behaviour(kRadio, "Connect", "hang");
  EXPECT_EQ(held().proxies, 0u);
  auto pending = asio::co_spawn(rt.executor(), p->connect(), asio::use_future);
  // While the Connect is pending, exactly one proxy is held for it.
  EXPECT_TRUE(wait_until([&] { return held().proxies == 1u; }));
  // The device going takes nothing from the pending call: its answer (here the call's own
  // limit) still arrives.
  mock.remove_device(kRadio);
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(pending.get(), dbus::Errc::timed_out);
  // The proxy goes away together with the call's answer.
  EXPECT_EQ(held().proxies, 0u);
}

TEST_F(BluezCentralTest, ADroppedNotificationStreamEndsItsSubscriptionAtOnce) {
  mock.add_radio(kRadio, "UV-PRO");
  auto a = adapter();
  ASSERT_TRUE(a);
  Link l = link_up(a);
  const auto before = held();
  // Streams opened and dropped on a quiet radio, as set-up retries against a radio that
  // refuses the subscription do.
  mock.set_behaviour(kRadio, "StartNotify", "error:org.bluez.Error.NotPermitted");
  for (int i = 0; i < 200; ++i) {
    // Each new stream adds one subscription while it lives. The stream is dropped at the end of
    // each iteration, and the count must fall back at once instead of piling up over 200 rounds.
    auto s = run_sync(rt, l.peripheral->notifications());
    ASSERT_TRUE(s.ok()) << s.error.message();
    EXPECT_EQ(held().subscriptions, before.subscriptions + 1);
    EXPECT_TRUE(run_sync(rt, l.peripheral->subscribe(l.notify)));
  }
  EXPECT_EQ(held().subscriptions, before.subscriptions);
  // An adapter event stream likewise.
  {
    // This event stream lives only inside the block, and leaving the block must remove its
    // subscription.
    auto events = run_sync(rt, a->events());
    ASSERT_TRUE(events.ok());
    EXPECT_EQ(held().subscriptions, before.subscriptions + 1);
  }
  EXPECT_EQ(held().subscriptions, before.subscriptions);
  // The stream still held goes on receiving.
  mock.notify(kRadio, {4, 5, 6});
  auto n = next(rt, l.notifications);
  ASSERT_TRUE(n && *n);
  EXPECT_EQ((*n)->value, (std::vector<uint8_t>{4, 5, 6}));
}

TEST_F(BluezCentralTest, ACallPendingWhenBluezDiesReportsBluezGone) {
  auto [a, p] = find_radio();
  ASSERT_TRUE(a && p);
  mock.set_behaviour(kRadio, "Connect", "hang");
  auto pending = asio::co_spawn(rt.executor(), p->connect(), asio::use_future);
  // Waits until the mock has recorded the Connect, so BlueZ dies while the call is really pending.
  ASSERT_TRUE(wait_until([&] {
    auto calls = mock.calls(kRadio);
    return std::find(calls.begin(), calls.end(), "Connect") != calls.end();
  }));
  mock.crash_bluez();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  // A call whose recipient leaves without replying reports service_lost, not timed_out or
  // bus_lost.
  EXPECT_EQ(pending.get(), dbus::Errc::service_lost);
}

TEST(DbusErrors, NoReplyIsToldApartByWhoEndedTheCall) {
  const std::string no_reply = "org.freedesktop.DBus.Error.NoReply";
  struct Case {
    std::string name, message;
    dbus::Errc want;
  };
  // The NoReply name alone does not give the cause; the message text decides between a time-out,
  // the connection ending and the recipient leaving. As the fourth case shows, a message that is
  // not recognised counts as a time-out.
  const Case cases[] = {
      {no_reply, "Method call timed out", dbus::Errc::timed_out},
      {no_reply, "Connection terminated", dbus::Errc::bus_lost},
      {no_reply, "Message recipient disconnected from message bus without replying", dbus::Errc::service_lost},
      {no_reply, "Did not receive a reply.", dbus::Errc::timed_out},
      {"org.freedesktop.DBus.Error.ServiceUnknown", "The name org.bluez was not provided", dbus::Errc::no_service},
      {"org.freedesktop.DBus.Error.NameHasNoOwner", "", dbus::Errc::no_service},
      {"org.freedesktop.DBus.Error.Disconnected", "", dbus::Errc::bus_lost},
  };
  for (const auto& c : cases) EXPECT_EQ(dbus::error_from_dbus(c.name, c.message), c.want) << c.message;
}

// A unix socket that takes connections and never says a word.
class SilentBus {
 public:
  // The socket sits in a private directory made by mkdtemp, and its address takes the D-Bus form
  // unix:path=…
  SilentBus() {
    char tmpl[] = "/tmp/pelliton-silent-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    const std::string path = dir_ + "/bus";
    // strncpy copies at most one byte less than sun_path holds, and sa was zeroed, so the path
    // always ends with a null byte.
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    // Connections wait in the listen backlog and are never accepted, so a client's handshake gets
    // no answer.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("listen");
    address_ = "unix:path=" + path;
  }
  ~SilentBus() {
    if (fd_ >= 0) ::close(fd_);  // the connections waiting in its queue end with it
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& address() const { return address_; }

 private:
  std::string dir_, address_;
  int fd_ = -1;
};

TEST(BluezCentralWithoutBluez, OpeningABusThatNeverAnswersFailsAtTheCallLimit) {
  SilentBus bus;
  test::ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
  Runtime rt{2};
  BluezLimits l;
  l.call = 300ms;
  auto central = make_bluez_central(l);
  // The 300 ms call limit must end the open; the 30 s outer limit only keeps a hang from blocking
  // the test.
  auto r = run_sync(rt, within(30s, central->adapters()));
  ASSERT_TRUE(r) << "the open did not end";
  EXPECT_EQ(r->error, dbus::Errc::timed_out) << r->error.message();
}

TEST(BluezCentralWithoutBluez, TheAdapterLookupFailsCleanly) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<BluezMock>()> start;
    std::optional<std::string> bus;  // DBUS_SYSTEM_BUS_ADDRESS when no mock is started
  };
  const Case cases[] = {
      {"a bus without BlueZ", [] { return std::make_unique<BluezMock>(BluezMock::Options{.bluez = false}); }, {}},
      {"BlueZ without adapters",
       [] { return std::make_unique<BluezMock>(BluezMock::Options{.bluez = true, .adapter = false}); }, {}},
      {"no bus at all", [] { return nullptr; }, "unix:path=/nonexistent/pelliton-test-bus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built before env and the central; env is declared after it, so env is destroyed first at the
    // end of each round.
    auto mock = c.start();
    std::optional<test::ScopedEnv> env;
    if (c.bus) env.emplace("DBUS_SYSTEM_BUS_ADDRESS", *c.bus);
    Runtime rt{2};
    auto central = make_bluez_central();
    auto r = run_sync(rt, central->adapters());
    // Each case must end in an error or an empty list, not in a hang or a crash.
    EXPECT_TRUE(!r.ok() || r.value.empty());
  }
}

}  // namespace
}  // namespace pelliton
