#pragma once
// The web-view shell on GTK 3 + WebKitGTK 4.1. One web context serves the bundle's pages
// under app://localhost and the `vytile` scheme; each window holds one web view. The page
// reaches the native side through the `ipc` script message handler with reply, which the
// shell's own user script wraps into window.__pellitonInvoke; plugin commands pass the
// manifest's access check first, application commands go to the invoke handler. The save
// dialog is GTK's native file chooser.
#include <memory>

#include "app/shell.hpp"

namespace pelliton::gtk {

std::unique_ptr<ShellBuilder> make_shell_builder();

struct ManifestView;
// A shell that takes its page files and access rules from `view` instead of the manifest
// handed to build(): for the benchmarks' peers and for trying the shell on its own.
std::unique_ptr<ShellBuilder> make_shell_builder(ManifestView view);

}  // namespace pelliton::gtk
