// The radio's notifications, reassembled from arbitrary bytes: never crashes, never holds
// or delivers more than the frame limit. The input is a list of records, each a kind byte
// and then: raw (notify or foreign characteristic): a length byte and that many value
// bytes; a data fragment: its header byte and a size byte (times 40 data bytes), so that
// a short input can build frames near the limit; an answer to a data send: its result byte.
#include "radio/ble_messages.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelliton;
  static const std::string other = "00001101-d102-11e1-9b23-00025b00a5a5";
  BleNotificationParser parser;
  std::span<const uint8_t> in(data, size);
  auto take = [&]() -> uint8_t {
    if (in.empty()) return 0;
    const uint8_t b = in[0];
    in = in.subspan(1);
    return b;
  };
  std::vector<uint8_t> value;
  while (!in.empty()) {
    const uint8_t kind = take();
    std::string_view uuid = kRadioNotifyUuid;
    switch (kind % 4) {
      case 0:
      case 1: {
        if (kind % 4 == 1) uuid = other;
        const size_t n = std::min<size_t>(take(), in.size());
        value.assign(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
        in = in.subspan(n);
        break;
      }
      case 2: {
        const uint8_t header = take();
        value = {0x00, 0x02, static_cast<uint8_t>(kind & 0x80), 0x09, 0x02, header};
        value.resize(value.size() + size_t{take()} * 40, kind);
        break;
      }
      default:
        value = {0x00, 0x02, 0x80, 0x1F, take()};
        break;
    }
    auto event = parser.feed(uuid, value);
    if (event && event->frame.size() > kBleMaxFrameBytes) std::abort();
    if (event && event->kind != RadioLinkEvent::Kind::Data && !event->frame.empty()) std::abort();
    if (parser.buffered() > kBleMaxFrameBytes) std::abort();
  }
  return 0;
}
