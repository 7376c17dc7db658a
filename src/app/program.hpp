#pragma once
// The program's start-up, for the process entry: the manifest built from the tables compiled
// into the program (link pelliton_embedded) and the setup hook with the parts the host made.
//   int main() { return pelliton::run_pelliton(host_shell, default_setup_deps(host_radio)); }
#include "app/setup.hpp"
#include "app/startup.hpp"
#include "manifest/application_manifest.hpp"

#include <memory>
#include <utility>

namespace pelliton {

inline int run_pelliton(ShellBuilder& builder, SetupDeps deps) {
  auto build_manifest = [] {
    std::shared_ptr<const ApplicationManifest> manifest;
    manifest_builder_thread_main(manifest, embedded_asset_bundle());
    return manifest;
  };
  auto hook = [deps = std::move(deps)](ShellApp& app) { return setup(app, deps); };
  return run_app(builder, std::move(build_manifest), std::move(hook));
}

}  // namespace pelliton
