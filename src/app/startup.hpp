#pragma once
// Start-up: assembles the application on the shell, builds the manifest on a thread with
// an 8 MiB stack, builds the application with it and runs the shell's event loop.
#include "app/shell.hpp"

#include <functional>
#include <memory>
#include <string_view>

namespace pelliton {

// Stops the program during start-up: writes "<what>: <error>" as one line to standard
// error and ends the process with status 101. Nothing is undone.
[[noreturn]] void stop_startup(std::string_view what, std::string_view error);

using ManifestBuild = std::function<std::shared_ptr<const ApplicationManifest>()>;

// Runs `build` on a thread of its own with an 8 MiB stack and waits for it. Stops the
// program when the thread can't be started; when `build` throws, writes one line to
// standard error and ends the process with status 101.
std::shared_ptr<const ApplicationManifest> build_manifest_on_thread(ManifestBuild build);

// The program's entry logic, in this order: the dialog plugin, the `vytile` scheme, the
// invoke handler and the setup hook onto the builder; the manifest on its own thread; the
// application built from both ("error while running Pelliton" when that fails); its event
// loop. Returns the loop's exit status.
// The program's own form, with the compiled-in manifest and `setup`: app/program.hpp.
int run_app(ShellBuilder& builder, ManifestBuild build_manifest, SetupHook setup_hook);

}  // namespace pelliton
