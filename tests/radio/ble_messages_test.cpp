/*
 * Tests how messages for the radio are built and parsed. Every message starts with 0x00 0x02, a
 * byte whose 0x80 bit marks a reply, and a command number. A frame to send is cut into command-31
 * pieces, each with a header byte giving the piece number in its low six bits and 0x80 on the last
 * piece. BleNotificationParser puts command-9 fragments from the notify characteristic back
 * together into data events, turns command-31 replies into refusals, and keeps at most 8192 bytes.
 * ble_notification_reader runs the parser over a notification stream, sends its events on a
 * channel, and reports a failure once the stream ends.
 */
#include "radio/ble_messages.hpp"
#include "support/run_sync.hpp"

#include "radio/radio_types.hpp"
#include "support/fake_ble_central.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace pelliton {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes text(std::string_view s) { return {s.begin(), s.end()}; }
// A received data fragment: command 9, 0x02, header, data.
Bytes rx(uint8_t header, const Bytes& data) { return cat({0x00, 0x02, 0x00, 0x09, 0x02, header}, data); }

TEST(RadioCommandMessage, BuildsHeaderAndPayload) {
  const uint8_t setup[] = {0x02};
  // kRadioCmdSetup comes out as command 6 here. An empty payload leaves only the four header
  // bytes.
  EXPECT_EQ(radio_command_message(kRadioCmdSetup, setup), (Bytes{0x00, 0x02, 0x00, 0x06, 0x02}));
  EXPECT_EQ(radio_command_message(31, {}), (Bytes{0x00, 0x02, 0x00, 0x1F}));
}

// Each piece is the five-byte header plus up to 50 frame bytes. For 101 bytes the pieces carry 50,
// 50 and 1, with headers 0x00, 0x01 and 0x82.
TEST(BleFrameMessages, CutsFramesInto50BytePieces) {
  struct Case {
    size_t length;
    std::vector<uint8_t> headers;
  } cases[] = {
      {1, {0x80}},
      {50, {0x80}},
      {51, {0x00, 0x81}},
      {100, {0x00, 0x81}},
      {101, {0x00, 0x01, 0x82}},
      {400, {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x87}},
  };
  for (const auto& c : cases) {
    Bytes frame(c.length);
    std::iota(frame.begin(), frame.end(), uint8_t{1});
    auto msgs = ble_frame_messages(frame);
    ASSERT_EQ(msgs.size(), c.headers.size()) << c.length;
    Bytes joined;
    for (size_t i = 0; i < msgs.size(); ++i) {
      // Every piece but the last is full. The last carries what is left: for 400 bytes that is 400
      // − 7 × 50 = 50.
      const size_t want = i + 1 < msgs.size() ? 50 : c.length - 50 * i;
      ASSERT_EQ(msgs[i].size(), 5 + want) << c.length << " piece " << i;
      EXPECT_EQ(Bytes(msgs[i].begin(), msgs[i].begin() + 5), (Bytes{0x00, 0x02, 0x00, 0x1F, c.headers[i]}))
          << c.length << " piece " << i;
      joined.insert(joined.end(), msgs[i].begin() + 5, msgs[i].end());
    }
    EXPECT_EQ(joined, frame) << c.length;
  }
  // An empty frame gives no message at all, not one empty last piece.
  EXPECT_TRUE(ble_frame_messages({}).empty());
}

TEST(BleFrameMessages, FragmentNumbersWrapAt64) {
  // 3251 bytes make 66 pieces. Piece 63 is numbered 0x3F, piece 64 wraps to 0, and piece 65, the
  // last, is 1 | 0x80 = 0x81.
  Bytes frame(50 * 65 + 1, 0xAA);
  auto msgs = ble_frame_messages(frame);
  ASSERT_EQ(msgs.size(), 66u);
  EXPECT_EQ(msgs[63][4], 0x3F);
  EXPECT_EQ(msgs[64][4], 0x00);
  EXPECT_EQ(msgs[65][4], 0x81);
}

struct Note {
  Bytes value;
  // Unless a case says otherwise, a notification comes from the notify characteristic.
  std::string uuid = std::string(kRadioNotifyUuid);
};

struct ParseCase {
  const char* name;
  std::vector<Note> notes;
  std::vector<RadioLinkEvent> events;
};

const Bytes A = text("A"), B = text("B"), C = text("C");

// From the table: a fragment must carry the number the parser expects, and a gap throws the frame
// away. A fragment 0 always starts a new frame. Bit 0x40 drops the last data byte. A reply to
// command 31 is a refusal when its fifth byte is nonzero or missing. Messages that are too short,
// from another group or for other commands give no event and leave any partial frame as it was.
TEST(BleNotificationParser, TableOfNotificationsAndTheirEvents) {
  const ParseCase cases[] = {
      {"single last fragment", {{rx(0x80, text("AB"))}}, {RadioLinkEvent::data(text("AB"))}},
      {"three fragments in order", {{rx(0x00, A)}, {rx(0x01, B)}, {rx(0x82, C)}}, {RadioLinkEvent::data(text("ABC"))}},
      {"another characteristic",
       {{rx(0x80, A), "00001101-d102-11e1-9b23-00025b00a5a5"}, {rx(0x80, B), "00002a00-0000-1000-8000-00805f9b34fb"}},
       {}},
      {"gap drops the frame, fragment 0 starts anew",
       {{rx(0x00, A)}, {rx(0x02, B)}, {rx(0x81, B)}, {rx(0x80, C)}},
       {RadioLinkEvent::data(C)}},
      {"a frame interrupted by a new fragment 0",
       {{rx(0x00, A)}, {rx(0x00, B)}, {rx(0x81, C)}},
       {RadioLinkEvent::data(text("BC"))}},
      {"bit 6 loses exactly the trailing byte", {{rx(0xC0, text("ABZ"))}}, {RadioLinkEvent::data(text("AB"))}},
      {"bit 6 on a 7-byte message carries no data", {{rx(0xC0, text("Z"))}}, {RadioLinkEvent::data({})}},
      {"bit 6 on a 6-byte message is ignored and keeps the buffer",
       {{rx(0x00, A)}, {rx(0xC0, {})}, {rx(0x81, B)}},
       {RadioLinkEvent::data(text("AB"))}},
      {"byte 4 not 0x02 is ignored and keeps the buffer",
       {{rx(0x00, A)}, {Bytes{0x00, 0x02, 0x00, 0x09, 0x03, 0x80, 0x58}}, {rx(0x81, B)}},
       {RadioLinkEvent::data(text("AB"))}},
      {"command 9 shorter than 6 bytes is ignored",
       {{rx(0x00, A)}, {Bytes{0x00, 0x02, 0x00, 0x09, 0x02}}, {rx(0x81, B)}},
       {RadioLinkEvent::data(text("AB"))}},
      {"reply flag on command 9 is not looked at", {{cat({0x00, 0x02, 0x80, 0x09, 0x02, 0x80}, A)}}, {RadioLinkEvent::data(A)}},
      {"last fragment without data on an empty buffer", {{rx(0x80, {})}}, {RadioLinkEvent::data({})}},
      {"accepted data answer", {{Bytes{0x00, 0x02, 0x80, 0x1F, 0x00}}}, {}},
      {"accepted data answer with more bytes", {{Bytes{0x00, 0x02, 0x80, 0x1F, 0x00, 0x07}}}, {}},
      {"refused data answer", {{Bytes{0x00, 0x02, 0x80, 0x1F, 0x01}}}, {RadioLinkEvent::refused()}},
      {"data answer of only 4 bytes", {{Bytes{0x00, 0x02, 0x80, 0x1F}}}, {RadioLinkEvent::refused()}},
      {"command 31 without the reply flag", {{Bytes{0x00, 0x02, 0x00, 0x1F, 0x01}}}, {}},
      {"refusal inside a frame keeps the buffer",
       {{rx(0x00, A)}, {Bytes{0x00, 0x02, 0x80, 0x1F, 0x05}}, {rx(0x81, B)}},
       {RadioLinkEvent::refused(), RadioLinkEvent::data(text("AB"))}},
      {"other group, other command, short messages",
       {{Bytes{0x00, 0x03, 0x00, 0x09, 0x02, 0x80, 0x41}}, {Bytes{0x00, 0x02, 0x00, 0x06, 0x02}}, {Bytes{0x00, 0x02, 0x00}}, {{}}},
       {}},
      {"two frames back to back", {{rx(0x80, A)}, {rx(0x00, B)}, {rx(0x81, C)}},
       {RadioLinkEvent::data(A), RadioLinkEvent::data(text("BC"))}},
  };
  for (const auto& c : cases) {
    // A new parser for each case, so no buffered fragment or expected number carries over from one
    // case to the next.
    BleNotificationParser p;
    std::vector<RadioLinkEvent> got;
    for (const auto& n : c.notes)
      if (auto e = p.feed(n.uuid, n.value)) got.push_back(*e);
    EXPECT_EQ(got, c.events) << c.name;
  }
}

TEST(BleNotificationParser, AFrameOfMoreThan64FragmentsNeverCompletes) {
  BleNotificationParser p;
  // Fragments 0 to 63 each add one byte, so 64 bytes wait with no event. The number space is now
  // used up.
  for (int i = 0; i < 64; ++i) EXPECT_FALSE(p.feed(kRadioNotifyUuid, rx(static_cast<uint8_t>(i), A)));
  EXPECT_EQ(p.buffered(), 64u);
  // The 65th fragment is numbered 0 again: it is taken as the start of a new frame.
  auto e = p.feed(kRadioNotifyUuid, rx(0x80, B));
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, RadioLinkEvent::data(B));
}

TEST(BleNotificationParser, FrameOfExactly8192BytesIsDeliveredOneMoreIsLost) {
  // Seven 1024-byte fragments followed by a last one of 1024 + extra bytes. At 8192 in all the
  // frame is delivered, and at 8193 it is lost.
  for (size_t extra : {0, 1}) {
    BleNotificationParser p;
    const Bytes piece(1024, 0x5A);
    for (uint8_t i = 0; i < 7; ++i) ASSERT_FALSE(p.feed(kRadioNotifyUuid, rx(i, piece)));
    Bytes last(1024 + extra, 0x5A);
    auto e = p.feed(kRadioNotifyUuid, rx(0x87, last));
    if (extra == 0) {
      ASSERT_TRUE(e);
      EXPECT_EQ(e->frame.size(), 8192u);
    } else {
      EXPECT_FALSE(e);
      EXPECT_EQ(p.buffered(), 0u);
      // The expected number went back to 0: a continuation is dropped, not appended.
      EXPECT_FALSE(p.feed(kRadioNotifyUuid, rx(0x88, A)));
      EXPECT_EQ(p.buffered(), 0u);
    }
  }
}

TEST(BleNotificationParser, OverflowWithoutLastFlagLosesTheFrame) {
  BleNotificationParser p;
  const Bytes piece(4000, 1);
  // 4000 + 4000 bytes fit, but a third piece would bring the total to 12000, over 8192. The buffer
  // is emptied with no event, and the next last fragment numbered 0 is delivered alone.
  EXPECT_FALSE(p.feed(kRadioNotifyUuid, rx(0x00, piece)));
  EXPECT_FALSE(p.feed(kRadioNotifyUuid, rx(0x01, piece)));
  EXPECT_FALSE(p.feed(kRadioNotifyUuid, rx(0x02, piece)));
  EXPECT_EQ(p.buffered(), 0u);
  EXPECT_EQ(p.feed(kRadioNotifyUuid, rx(0x80, A)), RadioLinkEvent::data(A));
}

// --- the reader task ---

using test::run_sync;

// receive gives an empty result only once every sender is gone and the queue is drained, so this
// returns after the reader has ended.
awaitable<std::vector<RadioLinkEvent>> receive_all(RadioEventReceiver& rx) {
  std::vector<RadioLinkEvent> out;
  while (auto e = co_await rx.receive()) out.push_back(std::move(*e));
  co_return out;
}

TEST(BleNotificationReader, TurnsNotificationsIntoEventsAndEndsWithOneFailed) {
  Runtime rt(2, 1);
  auto log = std::make_shared<test::FakeBleLog>();
  test::FakeBlePeripheral radio(log, BleAddress{{1, 2, 3, 4, 5, 6}});
  auto stream = run_sync(rt, radio.notifications());
  ASSERT_TRUE(stream.ok());
  auto [etx, erx] = make_radio_event_channel();
  auto reader = spawn(rt.executor(), ble_notification_reader(std::move(stream.value), std::move(etx)));

  const std::string notify(kRadioNotifyUuid);
  // Of these five notifications, the foreign one and the accepted reply give no event. The refusal
  // arrives in the middle of the frame without breaking it, and the end of the stream adds Failed.
  radio.notify(notify, rx(0x00, A));
  radio.notify("00001101-d102-11e1-9b23-00025b00a5a5", rx(0x80, C));
  radio.notify(notify, Bytes{0x00, 0x02, 0x80, 0x1F, 0x01});
  radio.notify(notify, rx(0x81, B));
  radio.notify(notify, Bytes{0x00, 0x02, 0x80, 0x1F, 0x00});
  radio.end_notifications();

  // The channel closes once the reader has ended and let go of its sender.
  auto events = run_sync(rt, receive_all(erx));
  EXPECT_EQ(events, (std::vector<RadioLinkEvent>{RadioLinkEvent::refused(), RadioLinkEvent::data(text("AB")),
                                                 RadioLinkEvent::failed()}));
  // join gives true for a reader that ran until its stream ended.
  EXPECT_EQ(run_sync(rt, reader.join()), true);
}

TEST(BleNotificationReader, CarriesOnWhenTheControllerHasLetTheLinkGo) {
  Runtime rt(2, 1);
  auto [ntx, nrx] = make_unbounded_channel<BleNotification>();
  auto [etx, erx] = make_radio_event_channel();
  auto reader = spawn(rt.executor(), ble_notification_reader(std::move(nrx), std::move(etx)));
  { RadioEventReceiver gone = std::move(erx); }
  ntx.send(BleNotification{std::string(kRadioNotifyUuid), rx(0x80, A)});
  ntx.send(BleNotification{std::string(kRadioNotifyUuid), Bytes{0x00, 0x02, 0x80, 0x1F, 0x01}});
  ntx.reset();
  EXPECT_EQ(run_sync(rt, reader.join()), true);  // ended by the stream's end, not by an error
}

TEST(BleNotificationReader, CancelledReaderSendsNothingMore) {
  Runtime rt(2, 1);
  auto [ntx, nrx] = make_unbounded_channel<BleNotification>();
  auto [etx, erx] = make_radio_event_channel();
  auto reader = spawn(rt.executor(), ble_notification_reader(std::move(nrx), std::move(etx)));
  ntx.send(BleNotification{std::string(kRadioNotifyUuid), rx(0x80, A)});
  auto first = run_sync(rt, erx.receive());
  EXPECT_EQ(first, RadioLinkEvent::data(A));
  // Once cancelled, the reader's join gives an empty result, not true. The notification sent
  // afterwards is never parsed.
  reader.cancel();
  EXPECT_EQ(run_sync(rt, reader.join()), std::nullopt);
  ntx.send(BleNotification{std::string(kRadioNotifyUuid), rx(0x80, B)});
  // No Failed, no Data: the reader's sender is gone and nothing was queued.
  EXPECT_EQ(run_sync(rt, erx.receive()), std::nullopt);
}

}  // namespace
}  // namespace pelliton
