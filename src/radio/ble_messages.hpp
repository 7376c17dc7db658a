#pragma once
// The radios' Bluetooth LE message protocol: one GATT service, a write characteristic for
// messages to the radio and a notify characteristic for messages from it. A message is the
// command group 00 02, a big-endian command word (bit 15: reply flag) and a payload.
// Frames travel in fragments of at most 50 bytes, each behind a header byte (bit 7: last
// fragment; bits 0-5: fragment number modulo 64; bit 6, received only: one trailing byte
// that is not data).
#include "common/runtime.hpp"
#include "platform/ble_central.hpp"
#include "radio/radio_link_event.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace pelliton {

inline constexpr std::string_view kRadioServiceUuid = "00001100-d102-11e1-9b23-00025b00a5a5";
inline constexpr std::string_view kRadioWriteUuid = "00001101-d102-11e1-9b23-00025b00a5a5";
inline constexpr std::string_view kRadioNotifyUuid = "00001102-d102-11e1-9b23-00025b00a5a5";

inline constexpr uint8_t kRadioCmdSetup = 6;
inline constexpr uint8_t kRadioCmdRxData = 9;
inline constexpr uint8_t kRadioCmdTxData = 31;

inline constexpr size_t kBleFragmentBytes = 50;
// A frame that grows past this while being reassembled is dropped.
inline constexpr size_t kBleMaxFrameBytes = 8192;

// 00 02 00 <command> <payload...>: a command to the radio, reply flag clear.
std::vector<uint8_t> radio_command_message(uint8_t command, std::span<const uint8_t> payload);

// The command-31 messages that carry one frame to the radio, in sending order. A frame of
// 1 to 50 bytes is one message with header 0x80; the empty frame gives no message.
std::vector<std::vector<uint8_t>> ble_frame_messages(std::span<const uint8_t> frame);

// Turns the radio's notifications into link events: reassembles received frames and
// reports refused data sends. Malformed or foreign notifications are ignored.
class BleNotificationParser {
 public:
  // The event one notification yields, if any.
  std::optional<RadioLinkEvent> feed(std::string_view characteristic_uuid, std::span<const uint8_t> value);

  size_t buffered() const { return buffer_.size(); }

 private:
  std::optional<RadioLinkEvent> reassemble(uint8_t number, bool last, std::span<const uint8_t> data);

  std::vector<uint8_t> buffer_;
  uint8_t expected_ = 0;
};

// The task that reads a linked radio's notification stream and reports on the link's event
// channel: Data per received frame, Refused per refused data send, and one Failed when the
// stream ends. A send on a channel whose controller is gone is dropped; the task runs on
// until it is cancelled (the link's release does that) or the stream ends.
awaitable<void> ble_notification_reader(BleNotificationStream notifications, RadioEventSender events);

}  // namespace pelliton
