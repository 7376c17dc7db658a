#pragma once
// The setup hook: run once by the shell on the main thread before any window exists.
// Creates the tile cache and its shared record, the filled initialisation script with the
// per-install secret, the window `main`, and the radio controller with its command channel.
#include "app/secret.hpp"
#include "app/shell.hpp"
#include "platform/ble_central.hpp"
#include "platform/serial_port.hpp"
#include "radio/radio_types.hpp"
#include "tiles/tile_cache.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace pelliton {

// Starts the radio controller for the life of the program, holding the window `main`, the
// path of `radio-last` and the command channel's receiving end.
using RadioStarter =
    std::function<void(ShellApp& app, WindowHandle main, std::filesystem::path radio_last, RadioCommandReceiver)>;

struct SetupDeps {
  // Builds the HTTP client and the record; nullptr and `error` on failure.
  std::function<TileCacheRef(std::filesystem::path root, std::string& error)> make_tile_cache;
  RandomFill random;
  RadioStarter start_radio;
};

// What the host's platform gives the radio, made when the radio starts: the Bluetooth LE
// central and the serial-port facility. An unset maker (or one that returns nothing) leaves
// the radio without that kind of link.
struct RadioPlatform {
  std::function<std::shared_ptr<BleCentral>()> make_central;
  std::function<std::shared_ptr<SerialPorts>()> make_serial_ports;
};

// The program's own: the real HTTP client, the system's random source, the radio
// controller on the runtime over the host's Bluetooth and serial facilities.
SetupDeps default_setup_deps(RadioPlatform platform);

WindowSettings main_window_settings(std::string initialization_script);

Status setup(ShellApp& app, const SetupDeps& deps);

}  // namespace pelliton
