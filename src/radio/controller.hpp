#pragma once
// The radio controller: the one task that owns the radio side. It takes the page's radio
// commands, looks up the Bluetooth adapter, runs a link search whenever a link is wanted
// and none exists, keeps at most one link, turns the link's events into page events,
// searches again when the link is lost, sends the queued frames paced by their air time,
// and tells the page what it is doing through status texts.
//
// Start it once, detached, on the runtime:
//   spawn(runtime.executor(), radio_task(window, data_dir / "radio-last", std::move(receiver),
//                                        RadioFacilities{central, serial_ports, clock,
//                                                        runtime.executor(), runtime.blocking_executor()}));
// and let the handle go. It ends once every sender of the command channel is gone and the
// commands still queued are handled.
#include "common/runtime.hpp"
#include "platform/ble_central.hpp"
#include "platform/page_window.hpp"
#include "radio/radio_facilities.hpp"
#include "radio/radio_types.hpp"

#include <chrono>
#include <filesystem>
#include <string_view>
#include <vector>

namespace pelliton {

inline constexpr std::string_view kStartingBluetoothText = "Starting Bluetooth…";
inline constexpr std::string_view kNotARadioText =
    "That device isn't a supported radio. Still looking for your UV-PRO or UV-50PRO…";
inline constexpr std::string_view kRadioConnectedFormat = "Radio connected: {}.";
inline constexpr std::string_view kRefusedText =
    "The radio refused to transmit (check it's on a data-capable channel).";
inline constexpr std::string_view kReconnectingText = "Radio disconnected. Reconnecting…";
inline constexpr std::string_view kRadioOffText = "Radio off.";
inline constexpr std::string_view kNoAdapterText = "No Bluetooth adapter found on this computer.";

inline constexpr std::chrono::nanoseconds kAdapterLookupLimit = std::chrono::seconds(30);
inline constexpr std::chrono::nanoseconds kRetryDelay = std::chrono::seconds(3);
// How long a Disconnect waits in all for the aborted search to end, the scan to stop and the
// linked peripheral to disconnect; a stop or disconnection still running then goes on by itself.
inline constexpr std::chrono::nanoseconds kDisconnectLimit = std::chrono::seconds(1);

// The adapter lookup's outcome: the system's adapters (possibly none), a failure, or the
// time limit passing.
struct AdapterLookup {
  enum class Outcome { Listed, Failed, TimedOut };
  Outcome outcome = Outcome::Failed;
  std::vector<BleAdapterRef> adapters;
};

// Lists the system's adapters within 30 s of the clock. No central counts as a failure.
awaitable<AdapterLookup> find_bluetooth_adapter(std::shared_ptr<BleCentral> central, RadioClockRef clock);

// The controller's body. Runs on a strand of its own made from facilities.executor.
awaitable<void> radio_task(WindowHandle window, std::filesystem::path last_path, RadioCommandReceiver commands,
                           RadioFacilities facilities);

}  // namespace pelliton
