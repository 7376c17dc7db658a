#pragma once
// What a link's reader (Bluetooth notification task or serial reader thread) reports to
// the radio controller, on the link's own unbounded event channel.
#include "common/unbounded_channel.hpp"

#include <cstdint>
#include <vector>

namespace pelliton {

struct RadioLinkEvent {
  enum class Kind { Data, Refused, Failed };
  Kind kind = Kind::Failed;
  std::vector<uint8_t> frame;  // Data only

  static RadioLinkEvent data(std::vector<uint8_t> f) { return {Kind::Data, std::move(f)}; }
  static RadioLinkEvent refused() { return {Kind::Refused, {}}; }
  static RadioLinkEvent failed() { return {Kind::Failed, {}}; }
  bool operator==(const RadioLinkEvent&) const = default;
};

using RadioEventSender = Sender<RadioLinkEvent>;
using RadioEventReceiver = Receiver<RadioLinkEvent>;

}  // namespace pelliton
