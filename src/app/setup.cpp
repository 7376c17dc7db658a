/*
 * Runs once as the setup hook: creates the tile directory and cache and shares the cache, fills
 * the initialisation script, opens window main with it, then starts the radio over a new command
 * channel and shares the sender. SetupDeps lets the cache maker, random source and radio starter
 * be replaced; default_setup_deps supplies the real ones.
 */
#include "app/setup.hpp"

#include "app/init_script.hpp"
#include "app/startup.hpp"
#include "app/state_registry.hpp"
#include "radio/controller.hpp"

#include <system_error>

namespace pelliton {

WindowSettings main_window_settings(std::string initialization_script) {
  WindowSettings w;
  w.label = "main";
  w.page = "index.html";
  w.title = "Pelliton";
  w.inner_size = {1440, 900};
  w.min_inner_size = {960, 640};
  w.initialization_script = std::move(initialization_script);
  return w;
}

SetupDeps default_setup_deps(RadioPlatform platform) {
  SetupDeps deps;
  deps.make_tile_cache = [](std::filesystem::path root, std::string& error) {
    return create_tile_cache(std::move(root), error);
  };
  deps.random = os_random_fill;
  // The platform makers are moved into the starter and called only when the radio starts, not when
  // the deps are built.
  deps.start_radio = [platform = std::move(platform)](ShellApp& app, WindowHandle main,
                                                      std::filesystem::path radio_last,
                                                      RadioCommandReceiver commands) {
    Runtime& rt = app.runtime();
    RadioFacilities facilities;
    if (platform.make_central) facilities.central = platform.make_central();
    if (platform.make_serial_ports) facilities.serial_ports = platform.make_serial_ports();
    facilities.executor = rt.executor();
    facilities.blocking = rt.blocking_executor();
    // Runs for the program's whole life; it ends by itself once the last sender is gone.
    (void)spawn(rt.executor(), radio_task(std::move(main), std::move(radio_last), std::move(commands),
                                          std::move(facilities)));
  };
  return deps;
}

Status setup(ShellApp& app, const SetupDeps& deps) {
  auto data_dir = app.app_data_dir();
  if (!data_dir) return Error{data_dir.error()};

  const auto tiles_root = data_dir.value() / "vytiles";
  std::error_code ec;
  // A failure here is ignored: start-up goes on and only the later tile writes fail.
  std::filesystem::create_directories(tiles_root, ec);  // tile writes then fail silently

  std::string client_error;
  TileCacheRef cache = deps.make_tile_cache(tiles_root, client_error);
  // stop_startup never returns, so a null cache is never registered.
  if (!cache) stop_startup("http client", client_error);
  (void)app.state().manage<TileCacheRef>(std::move(cache));

  std::string script = fill_platform(init_script_template(), platform_name);
  // Ends the program when the data directory or the random source fails, so the script always gets
  // a secret.
  const std::string secret = load_or_create_secret(app, deps.random);
  script = fill_secret_and_tile_base(script, secret, tile_base);

  auto window = app.create_window(main_window_settings(std::move(script)));
  if (!window) return Error{window.error()};

  auto radio_dir = app.app_data_dir();
  if (!radio_dir) return Error{radio_dir.error()};  // the window stays with the shell
  auto radio_last = radio_dir.value() / "radio-last";

  auto [sender, receiver] = make_radio_command_channel();
  // Without a starter the receiver is dropped here, yet the sender is still registered below.
  if (deps.start_radio) deps.start_radio(app, std::move(window.value()), std::move(radio_last), std::move(receiver));
  (void)app.state().manage<RadioCommandSender>(std::move(sender));
  return Done{};
}

}  // namespace pelliton
