/*
 * Tests the transmit path: queue_frame's length and capacity rules, frame_air_time, and
 * send_next_frame. send_next_frame takes the front frame, writes it over the link's BLE or serial
 * writer, reports a failure as a status script on the window, and sets next_at to pace the next
 * frame. Each fixture holds the state send_next_frame works on (queue, deadline, optional link,
 * window) plus a TestClock, and runs one send to completion with run_sync. The BLE fixture records
 * writes on a fake peripheral. The serial fixture drives a scripted port behind a
 * LockedSerialPort, so errors, short writes and throws can be set per test.
 */
#include "radio/transmission.hpp"
#include "support/run_sync.hpp"

#include "support/fake_ble_central.hpp"
#include "radio/ble_messages.hpp"
#include "support/recording_window.hpp"
#include "radio/scripted_serial_port.hpp"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <numeric>
#include <thread>

namespace pelliton {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

using test::run_sync;

// Bytes 0, 1, 2, … wrapping at 256, so each byte's position is visible in what gets written.
Bytes counting(size_t n) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), uint8_t{0});
  return b;
}

TEST(TxQueue, AcceptsOneTo400Bytes) {
  TxQueue q;
  // 0 bytes and anything above 400 are dropped silently; only the 1-byte and 400-byte frames are
  // kept, in order.
  for (size_t n : {0, 1, 400, 401, 1000}) queue_frame(q, Bytes(n, 7));
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].size(), 1u);
  EXPECT_EQ(q[1].size(), 400u);
}

TEST(TxQueue, AFullQueueDropsItsOldest) {
  TxQueue q;
  // Frames 0 to 120: the 121st push drops frame 0, leaving 120.
  for (int i = 0; i < 121; ++i) queue_frame(q, Bytes{static_cast<uint8_t>(i)});
  ASSERT_EQ(q.size(), 120u);
  EXPECT_EQ(q.front(), Bytes{1});
  EXPECT_EQ(q.back(), Bytes{120});
  queue_frame(q, Bytes{});  // a dropped frame does not push anything out
  EXPECT_EQ(q.front(), Bytes{1});
}

TEST(AirTime, FollowsTheFormula) {
  // The expected values fit one second plus n/150 of a second, rounded to the nanosecond. For
  // example, 400 bytes give 1 + 400/150 = 3.6666667 s.
  EXPECT_EQ(frame_air_time(1), 1006666667ns);
  EXPECT_EQ(frame_air_time(100), 1666666667ns);
  EXPECT_EQ(frame_air_time(400), 3666666667ns);
}

// A controllable monotonic clock.
struct TestClock {
  // Nanosecond ticks shared through a pointer, starting at one second, so every clock() handed out
  // reads the same counter even after this TestClock is gone.
  std::shared_ptr<std::atomic<MonoTime::rep>> ticks = std::make_shared<std::atomic<MonoTime::rep>>(1'000'000'000);
  MonoTime now() const { return MonoTime(MonoTime::duration(ticks->load())); }
  void advance(std::chrono::nanoseconds d) { *ticks += d.count(); }
  MonoClock clock() const {
    // Captures the shared pointer, not this, so the returned clock stays valid on its own.
    return [t = ticks] { return MonoTime(MonoTime::duration(t->load())); };
  }
};

struct BleFixture {
  Runtime rt{2, 1};
  std::shared_ptr<test::FakeBleLog> log = std::make_shared<test::FakeBleLog>();
  std::shared_ptr<test::FakeBlePeripheral> radio =
      std::make_shared<test::FakeBlePeripheral>(log, BleAddress{{0x38, 0xD2, 0, 1, 2, 3}}, "UV-PRO");
  std::optional<RadioLink> link;
  test::RecordingWindow window;
  TestClock clock;
  TxQueue queue;
  std::optional<MonoTime> next_at;

  BleFixture() {
    auto [tx, rx] = make_radio_event_channel();
    // tx goes out of scope when the constructor ends; these tests look only at writes and window
    // scripts. The stop flag is null for this BLE link.
    link.emplace("UV-PRO", "ble:38:D2:00:01:02:03", std::move(rx),
                 RadioWriter{RadioWriter::Ble{radio, test::radio_characteristics()[0]}}, std::nullopt, nullptr);
  }
  // Runs one send_next_frame call to completion, with the blocking executor taken from the same
  // runtime.
  void send() {
    run_sync(rt, send_next_frame(queue, next_at, link, window, rt.blocking_executor(), clock.clock()));
  }
};

TEST(SendNextFrame, A51ByteFrameGoesOutAsTwoMessages) {
  BleFixture f;
  const Bytes frame = counting(51);
  queue_frame(f.queue, frame);
  // 51 bytes take two messages: the first holds bytes 0–49 and the second byte 50 alone. Each
  // starts with the same four bytes, and only the fifth byte differs between them.
  f.send();
  const auto writes = f.radio->writes();
  ASSERT_EQ(writes.size(), 2u);
  Bytes first{0x00, 0x02, 0x00, 0x1F, 0x00};
  first.insert(first.end(), frame.begin(), frame.begin() + 50);
  EXPECT_EQ(writes[0], first);
  EXPECT_EQ(writes[1], (Bytes{0x00, 0x02, 0x00, 0x1F, 0x81, 50}));
  EXPECT_TRUE(f.queue.empty());
  // Pacing counts from the clock after the send. The clock never moved here, so the deadline is
  // now plus the air time of 51 bytes.
  EXPECT_EQ(f.next_at, f.clock.now() + frame_air_time(51));
  EXPECT_TRUE(f.window.scripts().empty());
  // Written to the radio's write characteristic, with response.
  for (const auto& e : f.log->entries())
    EXPECT_EQ(e.find("38:D2:00:01:02:03 write 0002001f"), 0u) << e;
  // The first logged write names the characteristic it went to.
  EXPECT_NE(f.log->entries()[0].find("to 00001101-d102-11e1-9b23-00025b00a5a5"), std::string::npos);
}

TEST(SendNextFrame, A50ByteFrameIsOneMessage) {
  BleFixture f;
  queue_frame(f.queue, counting(50));
  f.send();
  const auto writes = f.radio->writes();
  ASSERT_EQ(writes.size(), 1u);
  // 50 bytes fit one message: five leading bytes plus 50 of content.
  EXPECT_EQ(writes[0].size(), 55u);
  EXPECT_EQ(writes[0][4], 0x80);
}

TEST(SendNextFrame, AFailedWriteEndsTheFrameReportsAndStillPaces) {
  BleFixture f;
  int attempts = 0;
  // Every write attempt advances the clock 10 ms, and the second attempt fails.
  f.radio->on_write([&](const Bytes&) {
    f.clock.advance(10ms);  // each acknowledged write takes time
    return ++attempts == 2 ? test::fake_ble_error() : std::error_code{};
  });
  const MonoTime start = f.clock.now();
  // 120 bytes split 50, 50 and 20, so the failure falls on the middle fragment.
  queue_frame(f.queue, counting(120));  // three fragments
  queue_frame(f.queue, counting(5));
  f.send();

  EXPECT_EQ(attempts, 2);                // the third fragment was never written
  // The fake records one write; the failed attempt is not among them.
  EXPECT_EQ(f.radio->writes().size(), 1u);
  EXPECT_EQ(f.window.scripts(), std::vector<std::string>{
      R"(window.__radioEvent && window.__radioEvent("status",{"connected":true,"text":"Radio write failed. Check the radio."}))"});
  // Paced from the end of the send (after both writes), and the failed frame is gone.
  EXPECT_EQ(f.next_at, start + 20ms + frame_air_time(120));
  ASSERT_EQ(f.queue.size(), 1u);
  EXPECT_EQ(f.queue.front(), counting(5));
}

TEST(SendNextFrame, SendsNothingWhilePacedWithoutALinkOrWithAnEmptyQueue) {
  BleFixture f;
  // Nothing is queued, so there is no write and no deadline is set.
  f.send();  // empty queue
  EXPECT_FALSE(f.next_at);

  queue_frame(f.queue, counting(3));
  queue_frame(f.queue, counting(4));
  f.send();
  ASSERT_TRUE(f.next_at);
  const auto first_deadline = *f.next_at;
  EXPECT_EQ(first_deadline, f.clock.now() + frame_air_time(3));

  // Even five seconds past the deadline, a set next_at blocks the send. Only clearing it, as the
  // timer does, lets the next frame go.
  f.clock.advance(5s);
  f.send();  // the deadline is still set: the pacing timer has not fired
  EXPECT_EQ(f.radio->writes().size(), 1u);
  EXPECT_EQ(f.next_at, first_deadline);

  f.next_at.reset();  // the pacing timer fired
  f.link.reset();     // ... but the link was lost
  // With no link, the frame stays queued and no deadline is set.
  f.send();
  EXPECT_EQ(f.queue.size(), 1u);
  EXPECT_FALSE(f.next_at);
}

TEST(SendNextFrame, FramesGoOutInOrderOnePerDeadline) {
  BleFixture f;
  for (uint8_t i = 1; i <= 3; ++i) queue_frame(f.queue, Bytes{i});
  std::vector<MonoTime> deadlines;
  for (int i = 0; i < 3; ++i) {
    f.send();
    ASSERT_TRUE(f.next_at);
    deadlines.push_back(*f.next_at);
    // Moves the clock exactly to the deadline, so consecutive deadlines differ by one frame's air
    // time.
    f.clock.advance(*f.next_at - f.clock.now());  // the timer fires at the deadline
    f.next_at.reset();
  }
  const auto w = f.radio->writes();
  ASSERT_EQ(w.size(), 3u);
  // Each one-byte frame goes out as one message whose last byte is the frame, in queue order.
  for (uint8_t i = 0; i < 3; ++i) EXPECT_EQ(w[i], (Bytes{0x00, 0x02, 0x00, 0x1F, 0x80, static_cast<uint8_t>(i + 1)}));
  EXPECT_EQ(deadlines[1] - deadlines[0], frame_air_time(1));
  EXPECT_EQ(deadlines[2] - deadlines[1], frame_air_time(1));
}

struct SerialFixture {
  Runtime rt{2, 2};
  // The scripted port reads its behaviour from this state and records writes, flushes and its
  // destruction into it. It is shared, so tests can set it after the port is wrapped.
  std::shared_ptr<test::ScriptedPortState> port = std::make_shared<test::ScriptedPortState>();
  std::shared_ptr<LockedSerialPort> locked =
      std::make_shared<LockedSerialPort>(std::make_unique<test::ScriptedSerialPort>(port));
  std::optional<RadioLink> link;
  test::RecordingWindow window;
  TestClock clock;
  TxQueue queue;
  std::optional<MonoTime> next_at;

  SerialFixture() {
    auto [tx, rx] = make_radio_event_channel();
    // A real stop flag here: dropping the link sets it, as DropRadioLink checks.
    link.emplace("rfcomm0 (KISS TNC)", "kiss:/dev/rfcomm0", std::move(rx), RadioWriter{RadioWriter::Serial{locked}},
                 std::nullopt, std::make_shared<std::atomic<bool>>(false));
  }
  void send() {
    run_sync(rt, send_next_frame(queue, next_at, link, window, rt.blocking_executor(), clock.clock()));
  }
  // Each failure shows up as one script on the window, so counting scripts counts failures.
  size_t failures() const { return window.scripts().size(); }
};

TEST(SendNextFrame, SerialFrameIsKissFramedWrittenAndFlushed) {
  SerialFixture f;
  // With at most 3 bytes per write call, the 9 encoded bytes take three calls, yet the written
  // total must still be the whole KISS frame.
  f.port->max_chunk = 3;  // the port takes a few bytes per call
  queue_frame(f.queue, Bytes{0x01, 0xC0, 0xDB, 0x02});
  f.send();
  EXPECT_EQ(f.port->written, (Bytes{0xC0, 0x00, 0x01, 0xDB, 0xDC, 0xDB, 0xDD, 0x02, 0xC0}));
  EXPECT_EQ(f.port->flushes, 1u);
  EXPECT_EQ(f.failures(), 0u);
  EXPECT_EQ(f.next_at, f.clock.now() + frame_air_time(4));  // the frame's own length, not the framed one
}

TEST(SendNextFrame, SerialFailuresAreReportedAndPaced) {
  struct Case {
    const char* name;
    std::function<void(test::ScriptedPortState&)> script;
  } cases[] = {
      {"write error", [](auto& s) { s.write_error = std::make_error_code(std::errc::io_error); }},
      {"write time-out", [](auto& s) { s.write_error = std::make_error_code(std::errc::timed_out); }},
      {"write takes nothing", [](auto& s) { s.write_nothing = true; }},
      {"flush error", [](auto& s) { s.flush_error = std::make_error_code(std::errc::io_error); }},
      {"flush time-out", [](auto& s) { s.flush_error = std::make_error_code(std::errc::timed_out); }},
      {"write stops the job", [](auto& s) { s.write_throws = true; }},
  };
  // A fresh fixture per case, so one case's port script cannot carry into the next.
  for (const auto& c : cases) {
    SerialFixture f;
    c.script(*f.port);
    queue_frame(f.queue, Bytes{0x41});
    f.send();
    EXPECT_EQ(f.failures(), 1u) << c.name;
    EXPECT_TRUE(f.queue.empty()) << c.name;
    // Failed or not, the frame is removed and the next one is paced by this frame's air time.
    EXPECT_EQ(f.next_at, f.clock.now() + frame_air_time(1)) << c.name;
  }
}

TEST(SendNextFrame, ABrokenPortLockFailsEveryLaterFrame) {
  SerialFixture f;
  f.port->write_throws = true;
  queue_frame(f.queue, Bytes{0x41});
  queue_frame(f.queue, Bytes{0x42});
  f.send();
  // A throw inside the write leaves the port lock marked broken.
  EXPECT_TRUE(f.locked->broken);
  f.port->write_throws = false;
  // Clears the deadline as the pacing timer would, so the second frame is attempted.
  f.next_at.reset();
  f.send();
  // The second frame is also reported as failed, even though the port would now accept writes.
  EXPECT_EQ(f.failures(), 2u);
  EXPECT_EQ(f.port->write_calls, 1u);  // the second job never reached the port
}

TEST(SendNextFrame, SerialWriteRunsOnTheBlockingPoolUnderThePortLock) {
  SerialFixture f;
  std::thread::id writer;
  bool lock_held = false;
  // Records which thread writes and whether the port mutex is held during the write.
  f.port->on_write = [&] {
    writer = std::this_thread::get_id();
    // Asked from another thread: try_lock by the owner itself is undefined.
    lock_held = !std::async(std::launch::async, [&] {
                   // If try_lock fails from the other thread, the write is running with the lock
                   // held.
                   const bool got = f.locked->m.try_lock();
                   if (got) f.locked->m.unlock();
                   return got;
                 }).get();
  };
  queue_frame(f.queue, Bytes{0x41});
  std::thread::id worker;
  // Notes the thread the coroutine starts on, for comparison with the thread that writes.
  run_sync(f.rt, [&]() -> awaitable<void> {
    worker = std::this_thread::get_id();
    co_await send_next_frame(f.queue, f.next_at, f.link, f.window, f.rt.blocking_executor(), f.clock.clock());
  }());
  EXPECT_TRUE(lock_held);
  // The write ran on a real thread other than the coroutine's.
  EXPECT_NE(writer, worker);
  EXPECT_NE(writer, std::thread::id{});
}

TEST(SendNextFrame, AClockGoneWithItsStatementStillPacesTheFrame) {
  // The controller spawns the send step; a clock made in that statement is gone by the
  // time the send ends and the clock is read.
  SerialFixture f;
  // in_write holds the test until the send is inside its write. release_write lets the write end
  // only after the spawn statement, and the clock made in it, are over.
  std::latch in_write(1), release_write(1);
  f.port->on_write = [&] {
    in_write.count_down();
    release_write.wait();
  };
  queue_frame(f.queue, Bytes{0x41});
  // The MonoClock is a temporary of this statement. Its captured 64-character string gives it heap
  // state that is freed along with it.
  auto h = spawn(f.rt.executor(), send_next_frame(f.queue, f.next_at, f.link, f.window, f.rt.blocking_executor(),
                                                  MonoClock([t = f.clock.ticks, keep = std::string(64, 'k')] {
                                                    return MonoTime(MonoTime::duration(t->load()));
                                                  })));
  in_write.wait();
  release_write.count_down();
  // The spawned send reports true and the deadline is still now plus one byte's air time, so the
  // clock it read outlived the temporary.
  EXPECT_EQ(run_sync(f.rt, h.join()), true);
  EXPECT_EQ(f.next_at, f.clock.now() + frame_air_time(1));
}

TEST(DropRadioLink, PortStaysOpenWhileASendJobHoldsIt) {
  SerialFixture f;
  std::latch in_write(1), release_write(1);
  f.port->on_write = [&] {
    in_write.count_down();
    release_write.wait();
  };
  // A second reference to the locked port, of the kind a send job holds.
  auto port_ref = std::get<RadioWriter::Serial>(f.link->writer.transport).port;
  // The job writes through its own reference and drops it when done.
  std::jthread job([port_ref, bytes = Bytes{0xC0, 0x00, 0x41, 0xC0}]() mutable {
    serial_write(port_ref, bytes);
    port_ref.reset();
  });
  port_ref.reset();
  in_write.wait();
  auto stop = f.link->stop;
  // Drops the fixture's reference and then the link's while the job is blocked in its write.
  f.locked.reset();
  f.link.reset();  // released while the job writes
  // Dropping the link set its stop flag.
  EXPECT_TRUE(stop->load());
  // The job's reference still keeps the port alive.
  EXPECT_FALSE(f.port->destroyed);
  release_write.count_down();
  job.join();
  // The port is destroyed once the last reference, the job's, is gone.
  EXPECT_TRUE(f.port->destroyed);
}

}  // namespace
}  // namespace pelliton
