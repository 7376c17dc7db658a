// The radio's notifications, reassembled from arbitrary bytes: never crashes, never holds
// or delivers more than the frame limit. Input: a sequence of notifications, each a length
// byte (its top bit picks a foreign characteristic) followed by that many value bytes.
#include "radio/ble_messages.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelliton;
  static const std::string other = "00001101-d102-11e1-9b23-00025b00a5a5";
  BleNotificationParser parser;
  std::span<const uint8_t> in(data, size);
  while (!in.empty()) {
    const bool foreign = (in[0] & 0x80) != 0;
    const size_t n = std::min<size_t>(in[0] & 0x7F, in.size() - 1);
    const auto value = in.subspan(1, n);
    in = in.subspan(1 + n);
    auto event = parser.feed(foreign ? std::string_view(other) : kRadioNotifyUuid, value);
    if (event && event->frame.size() > kBleMaxFrameBytes) std::abort();
    if (event && event->kind != RadioLinkEvent::Kind::Data && !event->frame.empty()) std::abort();
    if (parser.buffered() > kBleMaxFrameBytes) std::abort();
  }
  return 0;
}
