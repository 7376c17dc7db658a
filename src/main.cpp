// The program's entry: start-up on the GTK + WebKitGTK shell does everything.
#include "app/setup.hpp"
#include "app/startup.hpp"
#include "manifest/application_manifest.hpp"
#include "platform/linux/gtk_shell.hpp"

int main() {
  auto shell = pelliton::gtk::make_shell_builder();
  auto build_manifest = [] {
    std::shared_ptr<const pelliton::ApplicationManifest> manifest;
    pelliton::manifest_builder_thread_main(manifest, pelliton::embedded_asset_bundle());
    return manifest;
  };
  return pelliton::run_app(*shell, build_manifest, [](pelliton::ShellApp& app) { return pelliton::setup(app); });
}
