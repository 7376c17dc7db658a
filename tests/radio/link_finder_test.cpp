/*
 * Tests the radio search against fakes: Unicode upper-casing and the name-token rule that decide
 * which Bluetooth LE names qualify, the order in which serial ports are tried, and how the
 * remembered id is read from radio-last. The finder tests run radio_link_finder on the fixture's
 * runtime and drive its sleeps with the hand-moved clock. They check the page events it emits and
 * the fake central's log of calls. The set-up tests run ble_link_setup on one candidate and check
 * the order of calls, what becomes of radio-last on a reject, and that refusals after connecting
 * log no disconnect.
 */
#include "radio/link_finder.hpp"

#include "radio/ble_setup.hpp"
#include "radio/unicode_case.hpp"
#include "radio_fixture.hpp"
#include "status_texts.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <latch>

namespace pelliton {
namespace {

using namespace std::chrono_literals;
using test::FakeBlePeripheral;
using test::RadioFixture;
using Events = std::vector<std::string>;

using test::status_texts::kLooking;

// Upper-casing follows full Unicode case mapping, so one code point may become several and letters
// outside the BMP are mapped too; bytes that aren't valid UTF-8 come out as U+FFFD rather than
// passing through.
TEST(UnicodeUpper, FullMappingNotAsciiOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"uv-pro 5", "UV-PRO 5"},
      {"radio-ß", "RADIO-SS"},           // one-to-many (SpecialCasing)
      {"ﬁx", "FIX"},                    // ligature
      {"ΰ", "\u03A5\u0308\u0301"},       // Greek, three code points
      {"αβγ ωσς", "ΑΒΓ ΩΣΣ"},            // Greek, final sigma too
      {"привет", "ПРИВЕТ"},              // Cyrillic
      {"ǆ", "Ǆ"},                        // title-case digraph
      {"ſ ı", "S I"},                    // long s, dotless i
      {"\xF0\x90\x90\xA8", "\xF0\x90\x90\x80"},  // Deseret, outside the BMP
      {"abc\xFF", "ABC\uFFFD"},          // invalid UTF-8
      {"日本", "日本"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(unicode_upper(in), out) << in;
}

// Each case pairs a device name with whether it counts as a radio name: plain matches, matches
// that appear only after full upper-casing of unusual letters, names that only look like a token
// (a digit zero for a letter, Cyrillic letters) and so must fail, and a token surrounded by other
// text.
TEST(NameTokens, Qualification) {
  const std::pair<std::string, bool> cases[] = {
      {"uv-pro 5", true},     {"Btech Radio", true},  {"UV_50 PRO", true},   {"vr-n76", true},
      {"ga-5wb", true},       {"Benshi", true},       {"benſhı", true},      {"btecẖ", true},
      {"radio-ß", false},     {"UV PR0", false},      {"", false},           {"ВТЕСН", false},
      {"uv.pro", false},      {"my ga5wb!", true},
  };
  for (const auto& [name, qualifies] : cases) EXPECT_EQ(name_has_radio_token(name), qualifies) << name;
}

// port_order_remembered_first is a less-than for sorting, so a stable sort moves the remembered
// port to the front and keeps the rest in listing order.
TEST(PortOrder, RememberedPortFirstOthersInListingOrder) {
  std::vector<std::string> names = {"/dev/rfcomm0", "/dev/rfcomm1", "/dev/rfcomm5", "/dev/rfcomm2"};
  const std::string remembered = "kiss:/dev/rfcomm5";
  std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
    return port_order_remembered_first(remembered, a, b);
  });
  EXPECT_EQ(names, (std::vector<std::string>{"/dev/rfcomm5", "/dev/rfcomm0", "/dev/rfcomm1", "/dev/rfcomm2"}));
  // A ble: id doesn't favour a serial port, even one with the same path.
  EXPECT_FALSE(port_order_remembered_first("ble:/dev/rfcomm5", "/dev/rfcomm5", "/dev/rfcomm0"));
  // Equal ports must compare false, as a strict ordering for std::stable_sort requires.
  EXPECT_FALSE(port_order_remembered_first(remembered, "/dev/rfcomm5", "/dev/rfcomm5"));
}

// read_remembered_id trims surrounding whitespace and gives an empty string for a missing file,
// invalid UTF-8, a FIFO or a link to a device.
TEST(RememberedId, TrimmedAndEmptyWhenUnusable) {
  test::TempDir dir;
  const auto p = dir.path() / "radio-last";
  EXPECT_EQ(read_remembered_id(p), "");
  std::ofstream(p) << " \tble:38:D2:00:01:02:03\r\n";
  EXPECT_EQ(read_remembered_id(p), "ble:38:D2:00:01:02:03");
  // A lone trailing lead byte makes the whole text invalid, so the id is dropped, not cut short.
  std::ofstream(p) << "kiss:/dev/rfcomm0\xC3";
  EXPECT_EQ(read_remembered_id(p), "");
  // Read without blocking and only from a regular file: a FIFO there must not hold the
  // search in open(2), a device must not be read without end.
  std::filesystem::remove(p);
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  EXPECT_EQ(read_remembered_id(p), "");
  std::filesystem::remove(p);
  // /dev/zero never reaches end of file, so this returns only if the file is refused before it is
  // read to the end.
  std::filesystem::create_symlink("/dev/zero", p);
  EXPECT_EQ(read_remembered_id(p), "");
}

// Adds the means to run the finder, wait for its result under a real-time limit and build named or
// nameless peripherals that carry the radio characteristics.
struct FinderFixture : RadioFixture {
  // The fixture's window, radio-last path and single fake adapter, with no adapter error and an
  // empty rejected list.
  FinderInputs inputs() { return FinderInputs{window, last, adapter, std::nullopt, {}}; }

  JoinHandle<FinderResult> start_finder(FinderInputs in) {
    return spawn(rt.executor(), radio_link_finder(std::move(in), facilities()));
  }
  // Waits up to limit in real time for the join; gives nullopt when it doesn't finish in time or
  // the join yields no value, which the tests read as a cancelled finder.
  static std::optional<FinderResult> result(JoinHandle<FinderResult>& h, std::chrono::seconds limit = 20s) {
    auto fut = asio::co_spawn(h.valid() ? asio::system_executor() : asio::system_executor(), h.join(), asio::use_future);
    if (fut.wait_for(limit) != std::future_status::ready) return std::nullopt;
    auto r = fut.get();
    if (!r) return std::nullopt;
    return std::move(*r);
  }
  std::shared_ptr<FakeBlePeripheral> device(BleAddress a, std::optional<std::string> name,
                                            std::vector<std::string> services = {}) {
    auto p = std::make_shared<FakeBlePeripheral>(log, a, std::move(name), std::move(services));
    p->set_characteristics(test::radio_characteristics());
    return p;
  }
  // Runs one finder that is expected to end with a link; gives the link's id.
  std::string linked_id(FinderInputs in) {
    auto h = start_finder(std::move(in));
    auto r = result(h);
    if (!r) return "(no result)";
    if (auto* link = std::get_if<RadioLink>(&*r)) return link->id;
    // Marks a text result so that it shows plainly when it appears where an id was expected.
    return "text: " + std::get<std::string>(*r);
  }
};

// Four addresses told apart by their first and last bytes; their text forms build the ble: ids and
// the log entries.
const BleAddress kA{{0xAA, 0, 0, 0, 0, 1}}, kB{{0xBB, 0, 0, 0, 0, 2}}, kC{{0xCC, 0, 0, 0, 0, 3}},
    kD{{0xDD, 0, 0, 0, 0, 4}};

// C is nameless and third of four, yet it is linked because radio-last names it.
TEST(LinkFinder, RememberedDeviceWinsAtOnceAndTheWalkStops) {
  FinderFixture f;
  f.adapter->set_peripherals({f.device(kA, "UV-PRO"), f.device(kB, "BTECH"), f.device(kC, std::nullopt),
                              f.device(kD, "UV-PRO")});
  std::ofstream(f.last) << "ble:" << kC.text() << "\n";
  EXPECT_EQ(f.linked_id(f.inputs()), "ble:" + kC.text());
  // No properties call for D shows that the walk over peripherals stopped at C.
  EXPECT_EQ(f.log_count(kD.text() + " properties"), 0u);
  EXPECT_EQ(f.events_now(), (Events{kLooking, "status false Connecting to radio…"}));
}

// With nothing remembered, the last qualifying device listed wins; D qualifies without a name
// because it advertises the radio service.
TEST(LinkFinder, OtherwiseTheLastQualifyingDevice) {
  FinderFixture f;
  f.adapter->set_peripherals({f.device(kA, "UV-PRO"), f.device(kB, "Btech Radio"), f.device(kC, "headphones"),
                              f.device(kD, std::nullopt, {"00001100-d102-11e1-9b23-00025b00a5a5"})});
  EXPECT_EQ(f.linked_id(f.inputs()), "ble:" + kD.text());
  // A device whose properties can't be read counts as nameless.
  FinderFixture g;
  auto vanished = g.device(kB, "UV-PRO");
  // The scripted error makes B's properties call fail, so B is treated as nameless and A, the only
  // other qualifying device, is linked.
  vanished->script("properties", {test::fake_ble_error(), false});
  g.adapter->set_peripherals({g.device(kA, "UV-PRO"), vanished});
  EXPECT_EQ(g.linked_id(g.inputs()), "ble:" + kA.text());
}

// B is both remembered and rejected; the rejection wins, so B isn't even asked for its properties
// and A is linked.
TEST(LinkFinder, RejectedDevicesAreSkippedEvenWhenRemembered) {
  FinderFixture f;
  f.adapter->set_peripherals({f.device(kA, "UV-PRO"), f.device(kB, "UV-PRO")});
  std::ofstream(f.last) << "ble:" << kB.text();
  FinderInputs in = f.inputs();
  in.rejected = {kB};
  EXPECT_EQ(f.linked_id(std::move(in)), "ble:" + kA.text());
  EXPECT_EQ(f.log_count(kB.text() + " properties"), 0u);
}

// When the scan fails to start, the finder falls back to serial ports alone. Each pass lists the
// ports, tries each Bluetooth-kind port not yet tried in this run, then sleeps 500 ms on the
// manual clock.
TEST(LinkFinder, WithoutAScanOnlySerialPortsEvery500ms) {
  FinderFixture f;
  f.adapter->script("start_scan", {test::fake_ble_error(), false});
  f.adapter->set_peripherals({f.device(kA, "UV-PRO")});
  f.ports->set_ports({{"/dev/rfcomm0", SerialPortKind::Bluetooth}, {"/dev/ttyS0", SerialPortKind::Other},
                      {"/dev/rfcomm1", SerialPortKind::Bluetooth}});
  std::ofstream(f.last) << "kiss:/dev/rfcomm1";
  auto h = f.start_finder(f.inputs());
  // Each wait returns once the finder sleeps until now+500ms, so each advance runs one more pass;
  // the first pass and three advances give the four list entries below.
  for (int pass = 0; pass < 3; ++pass) {
    ASSERT_TRUE(f.clock->wait_for_sleeper(f.clock->now() + 500ms));
    f.clock->advance(500ms);
  }
  // Waiting for the next sleep makes sure the last pass has finished logging before the log is
  // read.
  ASSERT_TRUE(f.clock->wait_for_sleeper(f.clock->now() + 500ms));
  // Each Bluetooth port tried once in the run, the remembered one first; never the others.
  const auto log = f.ports->log();
  // /dev/ttyS0 is of kind Other and is never opened.
  EXPECT_EQ(log, (std::vector<std::string>{"list", "open /dev/rfcomm1 9600", "open /dev/rfcomm0 9600", "list", "list",
                                           "list"}));
  EXPECT_EQ(f.log_count("hci0 peripherals"), 0u);
  EXPECT_EQ(f.events_now(),
            (Events{"status false Bluetooth didn't start. Check that Bluetooth is on, and allow Pelliton under System "
                    "Settings › Privacy & Security › Bluetooth. Meanwhile, looking for a radio paired in Bluetooth "
                    "settings with its KISS TNC on…"}));
  // A port that opens later is not tried again in this run; a new run tries it.
  f.ports->set_openable({"/dev/rfcomm0"});
  f.clock->advance(500ms);
  ASSERT_TRUE(f.clock->wait_for_sleeper(f.clock->now() + 500ms));
  // One more list and no open: rfcomm0 now opens but was already tried in this run.
  EXPECT_EQ(f.ports->log().size(), 7u);
  h.cancel();
  EXPECT_FALSE(FinderFixture::result(h));
  // A new run with no adapter and an adapter error tries rfcomm0 afresh and now links it.
  FinderInputs second = f.inputs();
  second.adapter = nullptr;
  second.adapter_error = "No Bluetooth adapter found on this computer.";
  EXPECT_EQ(f.linked_id(std::move(second)), "kiss:/dev/rfcomm0");
}

// The scan never starts here; after 30 s on the manual clock the finder reports that Bluetooth
// didn't start.
TEST(LinkFinder, ScanThatNeverStartsGivesUpAfter30s) {
  FinderFixture f;
  f.adapter->script("start_scan", {{}, true});
  auto h = f.start_finder(f.inputs());
  ASSERT_TRUE(f.clock->wait_for_sleeper(f.clock->now() + 30s));
  f.clock->advance(30s);
  EXPECT_EQ(f.events(1).at(0).substr(0, 36), "status false Bluetooth didn't start.");
  h.cancel();
  EXPECT_FALSE(FinderFixture::result(h));
}

// The open blocks inside the fake until go_on is released, and the finder is cancelled meanwhile,
// so the port that then opens must be closed without anyone taking the link.
TEST(LinkFinder, APortThatOpensAfterTheAbortIsReleasedAtOnce) {
  FinderFixture f;
  f.ports->set_ports({{"/dev/rfcomm0", SerialPortKind::Bluetooth}});
  f.ports->set_openable({"/dev/rfcomm0"});
  std::latch opening(1), go_on(1);
  f.ports->on_open([&](const std::string&) {
    opening.count_down();
    go_on.wait();
  });
  FinderInputs in = f.inputs();
  in.adapter = nullptr;
  auto h = f.start_finder(std::move(in));
  opening.wait();
  h.cancel();
  // Real-time pause so that the cancel takes hold before the open returns.
  std::this_thread::sleep_for(50ms);
  go_on.count_down();
  EXPECT_FALSE(FinderFixture::result(h));
  // Both handles close: the writer with the link, the reader's once its thread sees the stop flag.
  for (int i = 0; i < 400 && f.ports->open_handles() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(f.ports->open_handles(), 0);
}

// --- the Bluetooth LE set-up of one candidate ---

struct SetupFixture : FinderFixture {
  // The candidate: the radio at kOtherAddress with no name, carrying the radio characteristics.
  std::shared_ptr<FakeBlePeripheral> radio_ = radio(test::kOtherAddress, std::nullopt);
  // Runs ble_link_setup on that one candidate with the given remembered id; a result that doesn't
  // arrive in time becomes the text "(no result)".
  FinderResult setup(std::string remembered = "") {
    auto h = spawn(rt.executor(), ble_link_setup(BleCandidate{radio_, ""}, adapter, std::move(remembered), last,
                                                 window, facilities()));
    auto r = result(h);
    if (!r) return std::string("(no result)");
    return std::move(*r);
  }
  static std::string text(const FinderResult& r) {
    return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : "link " + std::get<RadioLink>(r).id;
  }
};

// A radio that is already connected isn't connected again. After the scan stops, set-up checks the
// connection, discovers services, subscribes to notifications and writes once, and a nameless
// radio is called "radio".
TEST(BleSetup, AlreadyConnectedNamelessRadio) {
  SetupFixture f;
  f.radio_->set_connected(true);
  auto r = f.setup();
  ASSERT_TRUE(std::holds_alternative<RadioLink>(r));
  const auto& link = std::get<RadioLink>(r);
  EXPECT_EQ(link.name, "radio");
  EXPECT_EQ(link.id, "ble:12:34:56:78:9A:BC");
  EXPECT_TRUE(link.reader);
  EXPECT_EQ(f.log->entries(),
            (std::vector<std::string>{"hci0 stop_scan", "12:34:56:78:9A:BC is_connected",
                                      "12:34:56:78:9A:BC discover_services", "12:34:56:78:9A:BC notifications",
                                      "12:34:56:78:9A:BC subscribe 00001102-d102-11e1-9b23-00025b00a5a5",
                                      "12:34:56:78:9A:BC write 0002000602 to 00001101-d102-11e1-9b23-00025b00a5a5"}));
  EXPECT_EQ(f.events_now(), (Events{"status false Connecting to radio…"}));
}

// With the notify characteristic in a foreign service the candidate is rejected and disconnected;
// radio-last is deleted only when the remembered id names this device.
TEST(BleSetup, RejectDeletesRadioLastOnlyWhenItNamedTheDevice) {
  for (const std::string remembered : {"ble:12:34:56:78:9A:BC", "ble:AA:00:00:00:00:01"}) {
    SetupFixture f;
    auto chars = test::radio_characteristics();
    chars[1].service_uuid = "0000180f-0000-1000-8000-00805f9b34fb";  // notify in a foreign service
    f.radio_->set_characteristics(chars);
    std::ofstream(f.last) << remembered;
    EXPECT_EQ(SetupFixture::text(f.setup(remembered)), "reject:12:34:56:78:9A:BC");
    EXPECT_EQ(std::filesystem::exists(f.last), remembered != "ble:12:34:56:78:9A:BC") << remembered;
    EXPECT_EQ(f.log_count("12:34:56:78:9A:BC disconnect"), 1u);
  }
}

// A failure in notifications, subscribe or write gives the turn-it-off-and-on text and logs no
// disconnect.
TEST(BleSetup, RefusalsAfterConnectingNeverDisconnect) {
  for (const std::string op : {"notifications", "subscribe", "write"}) {
    SetupFixture f;
    f.radio_->script(op, {test::fake_ble_error(), false});
    EXPECT_EQ(SetupFixture::text(f.setup()),
              "The radio didn't accept the connection. Turn it off and on, then try again.")
        << op;
    EXPECT_EQ(f.log_count("12:34:56:78:9A:BC disconnect"), 0u) << op;
  }
}

}  // namespace
}  // namespace pelliton
