/*
 * Builds the messages sent to the radio over Bluetooth LE and turns its notifications back into
 * link events. An outgoing frame is cut into command-31 fragments, each wrapped by
 * radio_command_message. Incoming notifications go through BleNotificationParser, whose buffer_
 * and expected_ keep one partly received frame between calls. ble_notification_reader feeds one
 * parser from the notification stream until the stream ends.
 */
#include "radio/ble_messages.hpp"

#include <algorithm>

namespace pelliton {

std::vector<uint8_t> radio_command_message(uint8_t command, std::span<const uint8_t> payload) {
  std::vector<uint8_t> msg;
  msg.reserve(4 + payload.size());
  msg.push_back(0x00);
  msg.push_back(0x02);
  msg.push_back(0x00);
  msg.push_back(command);
  msg.insert(msg.end(), payload.begin(), payload.end());
  return msg;
}

std::vector<std::vector<uint8_t>> ble_frame_messages(std::span<const uint8_t> frame) {
  std::vector<std::vector<uint8_t>> out;
  // Rounds up, so a 120-byte frame gives three messages of 50, 50 and 20 data bytes, with headers
  // 0x00, 0x01 and 0x82.
  out.reserve((frame.size() + kBleFragmentBytes - 1) / kBleFragmentBytes);
  std::vector<uint8_t> piece;
  for (size_t at = 0, i = 0; at < frame.size(); at += kBleFragmentBytes, ++i) {
    const size_t n = std::min(kBleFragmentBytes, frame.size() - at);
    const bool last = at + n == frame.size();
    // The number wraps after 63, and only the final fragment gets bit 7.
    piece.assign(1, static_cast<uint8_t>((i & 0x3F) | (last ? 0x80 : 0x00)));
    piece.insert(piece.end(), frame.begin() + static_cast<std::ptrdiff_t>(at),
                 frame.begin() + static_cast<std::ptrdiff_t>(at + n));
    out.push_back(radio_command_message(kRadioCmdTxData, piece));
  }
  return out;
}

std::optional<RadioLinkEvent> BleNotificationParser::feed(std::string_view characteristic_uuid,
                                                          std::span<const uint8_t> v) {
  if (characteristic_uuid != kRadioNotifyUuid) return std::nullopt;
  if (v.size() < 4 || v[0] != 0x00 || v[1] != 0x02) return std::nullopt;
  // Big-endian: the bytes 80 1F give the reply flag and command 31.
  const uint16_t word = static_cast<uint16_t>(v[2] << 8 | v[3]);
  const uint16_t command = word & 0x7FFF;
  const bool reply = (word & 0x8000) != 0;

  if (command == kRadioCmdRxData) {
    if (v.size() < 6 || v[4] != 0x02) return std::nullopt;
    const uint8_t h = v[5];
    // With bit 6 set, the trailing byte is left out of the data; a 6-byte notification with that
    // bit gives end 5 and is dropped.
    const size_t end = (h & 0x40) ? v.size() - 1 : v.size();
    if (end < 6) return std::nullopt;
    return reassemble(h & 0x3F, (h & 0x80) != 0, v.subspan(6, end - 6));
  }
  if (command == kRadioCmdTxData && reply) {
    // A reply whose status byte is 0 means the send was accepted; a missing or nonzero status
    // counts as refused.
    if (v.size() >= 5 && v[4] == 0) return std::nullopt;
    return RadioLinkEvent::refused();
  }
  return std::nullopt;
}

std::optional<RadioLinkEvent> BleNotificationParser::reassemble(uint8_t number, bool last,
                                                                std::span<const uint8_t> data) {
  // A fragment out of sequence discards the partial frame; only fragment 0 may then start a new
  // one.
  if (number != expected_) {
    buffer_.clear();
    expected_ = 0;
    if (number != 0) return std::nullopt;
  }
  // Checked before appending, so the buffer never holds more than the limit.
  if (buffer_.size() + data.size() > kBleMaxFrameBytes) {
    buffer_.clear();
    buffer_.shrink_to_fit();
    expected_ = 0;
    return std::nullopt;
  }
  buffer_.insert(buffer_.end(), data.begin(), data.end());
  if (last) {
    auto frame = std::move(buffer_);
    // Resets the moved-from buffer to a known empty state before the next frame.
    buffer_ = {};
    expected_ = 0;
    return RadioLinkEvent::data(std::move(frame));
  }
  expected_ = static_cast<uint8_t>(number + 1);
  return std::nullopt;
}

awaitable<void> ble_notification_reader(BleNotificationStream notifications, RadioEventSender events) {
  BleNotificationParser parser;
  for (;;) {
    auto n = co_await notifications.receive();
    if (!n) break;
    if (auto ev = parser.feed(n->uuid, n->value)) {
      // A controller that has let the link go hands the event back; it is simply dropped.
      (void)events.send(std::move(*ev));
    }
  }
  (void)events.send(RadioLinkEvent::failed());
}

}  // namespace pelliton
