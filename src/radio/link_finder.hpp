#pragma once
// One search for a radio: the remembered link first, Bluetooth serial ports (a KISS TNC),
// then Bluetooth LE peripherals that look like a supported handheld radio, a pass every
// 500 ms until something links or a set-up gives its verdict.
#include "common/runtime.hpp"
#include "platform/ble_central.hpp"
#include "platform/page_window.hpp"
#include "radio/ble_setup.hpp"
#include "radio/radio_facilities.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace pelliton {

inline constexpr std::string_view kLookingText =
    "Looking for your UV-PRO or UV-50PRO… make sure it's on, Bluetooth is enabled on the radio, and it's nearby.";
// "{} Meanwhile, …" with the reason why there is no Bluetooth scan in front.
inline constexpr std::string_view kMeanwhileText =
    " Meanwhile, looking for a radio paired in Bluetooth settings with its KISS TNC on…";
inline constexpr std::string_view kBluetoothDidntStartText =
    "Bluetooth didn't start. Check that Bluetooth is on, and allow Pelliton under System Settings › Privacy & "
    "Security › Bluetooth.";

inline constexpr std::chrono::nanoseconds kScanStartLimit = std::chrono::seconds(30);
inline constexpr std::chrono::nanoseconds kFinderPassPause = std::chrono::milliseconds(500);

struct FinderInputs {
  WindowHandle window;
  std::filesystem::path last_path;  // radio-last
  BleAdapterRef adapter;            // none when the controller found none
  std::optional<std::string> adapter_error;
  std::set<BleAddress> rejected;
};

// The id stored in radio-last, trimmed; empty when missing, not a regular file, unreadable
// or not UTF-8.
std::string read_remembered_id(const std::filesystem::path& path);

// The ordering of candidate port names: a before b exactly when a is the remembered port
// and b is not. For a stable sort.
bool port_order_remembered_first(std::string_view remembered_id, std::string_view a, std::string_view b);

// Whether a local name, upper-cased with the full Unicode case mapping and stripped of
// spaces, '-' and '_', contains one of the radios' name tokens.
bool name_has_radio_token(std::string_view local_name);

// One run. Ends with a link, a set-up's failure text or a reject result; never by itself
// otherwise. Cancelling the awaiting task aborts it; a port that opens afterwards is
// released at once.
awaitable<FinderResult> radio_link_finder(FinderInputs inputs, RadioFacilities facilities);

}  // namespace pelliton
