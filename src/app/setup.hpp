#pragma once
// The setup hook: run once by the shell on the main thread before any window exists.
// Creates the tile cache and its shared record, the filled initialisation script with the
// per-install secret, the window `main`, and the radio controller with its command channel.
#include "app/secret.hpp"
#include "app/shell.hpp"
#include "radio/radio_types.hpp"
#include "tiles/tile_cache.hpp"

#include <filesystem>
#include <functional>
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

// The program's own: the real HTTP client, the system's random source, the radio
// controller on the runtime.
SetupDeps default_setup_deps();

WindowSettings main_window_settings(std::string initialization_script);

Status setup(ShellApp& app, const SetupDeps& deps);
inline Status setup(ShellApp& app) { return setup(app, default_setup_deps()); }

}  // namespace pelliton
