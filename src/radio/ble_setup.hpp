#pragma once
// Turning a chosen Bluetooth LE peripheral into a live radio link: stop the scan, connect
// within a time limit, find the radio's two characteristics, subscribe, send the set-up
// message and start the notification reader.
#include "common/runtime.hpp"
#include "platform/ble_central.hpp"
#include "platform/page_window.hpp"
#include "radio/radio_facilities.hpp"
#include "radio/radio_types.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

namespace pelliton {

inline constexpr std::string_view kConnectFailedText = "Couldn't connect to the radio. Retrying…";
inline constexpr std::string_view kServicesFailedText = "Couldn't read the radio's services. Retrying…";
inline constexpr std::string_view kNotAcceptedText =
    "The radio didn't accept the connection. Turn it off and on, then try again.";
// A set-up or search result "reject:<address text>": the device is no supported radio.
inline constexpr std::string_view kRejectPrefix = "reject:";

// What a link search ends with: a live link, or a text (one of the three failure texts
// above, or the reject form).
using FinderResult = std::variant<RadioLink, std::string>;

struct BleCandidate {
  BlePeripheralRef peripheral;
  std::string local_name;  // empty when none was advertised
};

// The set-up of one candidate. Only the reject path disconnects the peripheral (and deletes
// `last_path` when `remembered_id` names this device); after a failure the peripheral is
// simply let go. Cancelling the awaiting task abandons the pending operation.
awaitable<FinderResult> ble_link_setup(BleCandidate candidate, BleAdapterRef adapter, std::string remembered_id,
                                       std::filesystem::path last_path, WindowHandle window,
                                       RadioFacilities facilities);

}  // namespace pelliton
