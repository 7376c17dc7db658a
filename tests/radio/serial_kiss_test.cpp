/*
 * Checks the KISS deframer, the KISS encoder and the serial-link helpers for names, ids and line
 * settings, all without opening a port. The deframe helpers feed a byte stream to a KissDeframer
 * and collect each frame its callback hands over. One overload keeps the caller's deframer so its
 * state carries across feeds, which the split and oversize tests rely on. kDeframeCases serves
 * both the table test and the split test, which joins the cases into one stream and cuts it at
 * every position. The encoder tests check exact wire bytes and that every encoded frame deframes
 * back to itself.
 */
#include "radio/kiss.hpp"
#include "radio/serial_link.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace pelliton {
namespace {

using Bytes = std::vector<uint8_t>;
using Frames = std::vector<Bytes>;

// Uses the caller's deframer, so whatever an earlier feed left behind (an open frame, a pending
// escape) carries into this one.
Frames deframe(KissDeframer& d, const Bytes& stream) {
  Frames out;
  d.feed(stream, [&](Bytes f) { out.push_back(std::move(f)); });
  return out;
}

// A fresh deframer per call, for cases that must not see state from another stream.
Frames deframe(const Bytes& stream) {
  KissDeframer d;
  return deframe(d, stream);
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One case: a label for failure messages, the raw bytes fed, and the data frames expected, in
// order.
struct DeframeCase {
  const char* what;
  Bytes stream;
  Frames frames;
};

// Bytes follow KISS: 0xC0 is FEND, 0xDB is FESC, and 0xDC and 0xDD are TFEND and TFESC. The byte
// after a frame's opening FEND is its command byte, whose low nibble is the command and high
// nibble the TNC port. Only command 0 frames come back, on any port. Non-data commands and empty
// content are dropped, and a FESC before any other ordinary byte just yields that byte.
const DeframeCase kDeframeCases[] = {
    {"data frame", {0xC0, 0x00, 0x41, 0x42, 0xC0}, {{0x41, 0x42}}},
    {"empty content", {0xC0, 0xC0}, {}},
    {"command byte alone", {0xC0, 0x00, 0xC0}, {}},
    {"data on TNC port 1", {0xC0, 0x10, 0x41, 0xC0}, {{0x41}}},
    {"data on TNC port 15", {0xC0, 0xF0, 0x41, 0xC0}, {{0x41}}},
    {"command 1 (TX delay)", {0xC0, 0x01, 0x41, 0xC0}, {}},
    {"command 15 on port 15 (return)", {0xC0, 0xFF, 0x41, 0xC0}, {}},
    {"escaped FEND and FESC", {0xC0, 0x00, 0xDB, 0xDC, 0xDB, 0xDD, 0xC0}, {{0xC0, 0xDB}}},
    {"FESC before an ordinary byte", {0xC0, 0x00, 0xDB, 0x41, 0xC0}, {{0x41}}},
    {"TFEND and TFESC unescaped are data", {0xC0, 0x00, 0xDC, 0xDD, 0xC0}, {{0xDC, 0xDD}}},
    {"FESC twice, then TFEND", {0xC0, 0x00, 0xDB, 0xDB, 0xDC, 0xC0}, {{0xC0}}},
    {"FEND clears the escape flag", {0xC0, 0x00, 0x41, 0xDB, 0xC0, 0x00, 0xDC, 0xC0}, {{0x41}, {0xDC}}},
    {"escaped command byte", {0xC0, 0xDB, 0xDC, 0x41, 0xC0}, {{0x41}}},
    {"tail before the first FEND", {0x00, 0x41, 0xC0}, {{0x41}}},
    {"frames sharing a FEND", {0xC0, 0x00, 0x41, 0xC0, 0x00, 0x42, 0xC0}, {{0x41}, {0x42}}},
    {"dropped frames between data", {0xC0, 0x00, 0x41, 0xC0, 0x06, 0x01, 0xC0, 0xC0, 0x00, 0x42, 0xC0}, {{0x41}, {0x42}}},
    {"no closing FEND yet", {0xC0, 0x00, 0x41, 0x42}, {}},
};

// Worked examples from the table: in "escaped command byte", DB DC decodes to a command byte of
// 0xC0, whose low nibble 0 makes it data, so 0x41 comes back. In "FESC twice, then TFEND", only
// 0xC0 comes back, so a FESC while an escape is pending keeps it pending.
TEST(KissDeframer, TableOfCases) {
  for (const auto& c : kDeframeCases) {
    EXPECT_EQ(deframe(c.stream), c.frames) << c.what;
  }
}

TEST(KissDeframer, SplitAnywhereGivesTheSameFrames) {
  Bytes stream;
  Frames want;
  // Joins the cases into one stream and their expected frames into one list, in the same order.
  for (const auto& c : kDeframeCases) {
    if (c.stream.back() != 0xC0) continue;  // its tail would join the next case's frame
    // A leading FEND keeps each case's frames to itself once they are joined.
    stream.push_back(0xC0);
    stream.insert(stream.end(), c.stream.begin(), c.stream.end());
    want.insert(want.end(), c.frames.begin(), c.frames.end());
  }
  stream.push_back(0xC0);
  // Every cut from 0 to the full length, both ends included, so each byte boundary is tried once.
  // That covers cuts inside escapes and right after a command byte, with one deframer carrying its
  // state across the two feeds.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    KissDeframer d;
    Frames got = deframe(d, Bytes(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(cut)));
    const Frames rest = deframe(d, Bytes(stream.begin() + static_cast<ptrdiff_t>(cut), stream.end()));
    got.insert(got.end(), rest.begin(), rest.end());
    ASSERT_EQ(got, want) << "cut at " << cut;
  }
  // Then the most extreme split: one byte per feed.
  KissDeframer d;
  Frames got;
  for (const uint8_t b : stream) {
    const Frames f = deframe(d, Bytes{b});
    got.insert(got.end(), f.begin(), f.end());
  }
  EXPECT_EQ(got, want);
}

TEST(KissDeframer, ContentOfExactlyTheLimitIsDeliveredWhole) {
  // kMaxFrame - 1 content bytes plus the command byte make exactly kMaxFrame buffered bytes, the
  // most a frame can hold and still be delivered.
  const Bytes body(KissDeframer::kMaxFrame - 1, 0x41);
  const Frames got = deframe(concat({{0xC0, 0x00}, body, {0xC0}}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], body);

  // An escaped pair is one byte of content.
  const Bytes body2(KissDeframer::kMaxFrame - 2, 0x41);
  // The escaped pair adds one decoded byte, so the command byte, kMaxFrame - 2 bytes and the 0xC0
  // again total kMaxFrame.
  const Frames got2 = deframe(concat({{0xC0, 0x00}, body2, {0xDB, 0xDC, 0xC0}}));
  ASSERT_EQ(got2.size(), 1u);
  EXPECT_EQ(got2[0], concat({body2, {0xC0}}));
}

TEST(KissDeframer, OversizeFrameLosesItsFirstPartAndTheByteThatFoundItFull) {
  KissDeframer d;
  // 8,192 bytes of content fill the buffer; the 8,193rd (0x58) empties it and is lost.
  const Bytes full = concat({{0xC0, 0x00}, Bytes(KissDeframer::kMaxFrame - 1, 0x41)});
  EXPECT_TRUE(deframe(d, full).empty());
  EXPECT_EQ(d.buffered(), KissDeframer::kMaxFrame);
  EXPECT_TRUE(deframe(d, {0x58}).empty());
  EXPECT_EQ(d.buffered(), 0u);
  // What follows is collected afresh and passes the data-frame test on its own.
  EXPECT_EQ(deframe(d, {0x00, 0x42, 0x43, 0xC0}), (Frames{{0x42, 0x43}}));

  // An oversize frame whose tail is not a data frame yields nothing.
  EXPECT_TRUE(deframe(concat({full, {0x58, 0x01, 0x42, 0xC0}})).empty());
  // Here the lost 0x58 is followed at once by FEND, so the new frame is empty. In the case above,
  // the byte after the lost one is 0x01, a non-data command, so that frame is dropped too.
  EXPECT_TRUE(deframe(concat({full, {0x58, 0xC0}})).empty());
}

// However long a frame runs without a FEND, the buffer must stay bounded. Over 100,000 bytes
// against a limit of 8,192, it empties and refills many times.
TEST(KissDeframer, EndlessGarbageNeverHoldsMoreThanTheLimit) {
  KissDeframer d;
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int i = 0; i < 100'000; ++i) {
    uint8_t b = static_cast<uint8_t>(byte(rng));
    if (b == 0xC0) b = 0x41;  // never a frame end
    d.feed(std::span<const uint8_t>(&b, 1), [](Bytes) { FAIL() << "no frame can end"; });
    // Checked after every byte, not only at the end, so an overrun between two resets is caught.
    ASSERT_LE(d.buffered(), KissDeframer::kMaxFrame);
  }
}

TEST(KissEncode, TableOfCases) {
  struct Case {
    Bytes frame;
    Bytes bytes;
  };
  const Case cases[] = {
      {{0x01, 0xC0, 0xDB, 0x02}, {0xC0, 0x00, 0x01, 0xDB, 0xDC, 0xDB, 0xDD, 0x02, 0xC0}},
      {{0x41}, {0xC0, 0x00, 0x41, 0xC0}},
      {{0xDC, 0xDD}, {0xC0, 0x00, 0xDC, 0xDD, 0xC0}},
      {{0xC0, 0xC0}, {0xC0, 0x00, 0xDB, 0xDC, 0xDB, 0xDC, 0xC0}},
      {{}, {0xC0, 0x00, 0xC0}},
  };
  // Encoding always adds an opening FEND, a 0x00 command byte and a closing FEND, and turns each
  // FEND and FESC into a two-byte escape. TFEND and TFESC on their own pass unchanged, and an
  // empty frame still gives three bytes.
  for (const auto& c : cases) EXPECT_EQ(kiss_encode(c.frame), c.bytes);
}

TEST(KissEncode, DeframerGivesEveryFrameBack) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<size_t> len(1, 400);
  // One deframer for all 500 frames, so each frame's closing FEND must leave it ready for the
  // next.
  KissDeframer d;
  for (int i = 0; i < 500; ++i) {
    Bytes frame(len(rng));
    for (auto& b : frame) b = static_cast<uint8_t>(byte(rng));
    const Bytes enc = kiss_encode(frame);
    size_t escaped = 0;
    for (const uint8_t b : frame) escaped += (b == 0xC0 || b == 0xDB);
    // Example: a 4-byte frame holding one 0xC0 and one 0xDB encodes to 4 + 3 + 2 = 9 bytes, as in
    // the first encode case.
    ASSERT_EQ(enc.size(), frame.size() + 3 + escaped);
    ASSERT_EQ(deframe(d, enc), Frames{frame});
  }
}

TEST(SerialLinkNames, NameAndIdFromThePortName) {
  struct Case {
    std::string port, name, id;
  };
  const Case cases[] = {
      {"COM7", "COM7 (KISS TNC)", "kiss:COM7"},
      {"/dev/cu.TNC-SPP", "TNC-SPP (KISS TNC)", "kiss:/dev/cu.TNC-SPP"},
      {"/dev/rfcomm0", "rfcomm0 (KISS TNC)", "kiss:/dev/rfcomm0"},
      {"/dev/serial/by-id/usb-TNC.x/port", "port (KISS TNC)", "kiss:/dev/serial/by-id/usb-TNC.x/port"},
      {"a/b.c", "c (KISS TNC)", "kiss:a/b.c"},
  };
  // The name is the part after the port's last '/' or '.', whichever comes later, with " (KISS
  // TNC)" appended. A port with neither, such as COM7, is kept whole. The id is always "kiss:"
  // plus the full port name.
  for (const auto& c : cases) {
    EXPECT_EQ(serial_link_name(c.port), c.name) << c.port;
    EXPECT_EQ(serial_link_id(c.port), c.id) << c.port;
  }
}

// Pins the line settings that serial links open with: 9600 baud, 8 data bits, no parity, 1 stop
// bit, no flow control, and a 200 ms read timeout.
TEST(SerialLinkSettings, KissTncLine) {
  const SerialSettings s = kiss_serial_settings();
  EXPECT_EQ(s.baud, 9600u);
  EXPECT_EQ(s.data_bits, 8);
  EXPECT_EQ(s.parity, Parity::None);
  EXPECT_EQ(s.stop_bits, 1);
  EXPECT_EQ(s.flow, FlowControl::None);
  EXPECT_EQ(s.timeout, std::chrono::milliseconds(200));
}

}  // namespace
}  // namespace pelliton
