/*
 * Builds the shell's ManifestView from the application manifest. It copies the product name,
 * version, identifier and default window icon, and wraps asset lookup and the command access check
 * in closures that share ownership of the manifest.
 */
#include "linux/gtk/gtk_manifest_view.hpp"

#include "manifest/application_manifest.hpp"

namespace pelliton::gtk {

ManifestView view_of(std::shared_ptr<const ApplicationManifest> manifest) {
  ManifestView view;
  // A null manifest gives a view with empty texts, no icon and neither lookup function set.
  if (!manifest) return view;
  view.name = manifest->config.product_name;
  view.version = manifest->config.version;
  view.identifier = manifest->config.identifier;
  if (const auto& icon = manifest->default_window_icon) view.icon = RgbaIcon{icon->width, icon->height, icon->pixels};
  // The lookups hold the manifest: the shell keeps it for the life of the process.
  view.asset = [manifest](std::string_view path) -> std::optional<std::vector<uint8_t>> {
    if (!manifest->assets) return std::nullopt;
    return manifest->assets->lookup(path);
  };
  view.allowed = [manifest](std::string_view plugin, std::string_view command, std::string_view label, bool local) {
    // The access list is asked about a name of the form "plugin:<plugin>|<command>"; for example,
    // plugin "path" with command "join" is checked as "plugin:path|join".
    const std::string name = "plugin:" + std::string(plugin) + "|" + std::string(command);
    return manifest->access.check(name, label, local) == CommandDecision::allowed;
  };
  return view;
}

}  // namespace pelliton::gtk
