#pragma once
// The application manifest: the configuration the shell is built with, compiled into the
// program (config/). Built once at start-up on its own thread, then only read.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/access_control.hpp"
#include "manifest/asset_bundle.hpp"
#include "manifest/semantic_version.hpp"
#include "manifest/window_icon.hpp"

namespace pelliton {

struct AppConfiguration {
  std::string product_name;  // "Pelliton"
  std::string version;       // "1.1.0"
  std::string identifier;    // names the application data directory
  std::optional<std::string> content_security_policy;  // none: the page carries its own
  bool freeze_prototype = false;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::vector<std::string> authors;
  std::string description;
  std::string package_name;
};

struct ApplicationManifest {
  AppConfiguration config;
  const AssetBundle* assets = nullptr;           // the page's files; lives for the program's run
  std::optional<RgbaImage> default_window_icon;  // for windows built without an icon of their own
  PackageInfo package;
  AccessControl access;
};

// What building the manifest reads besides the compiled-in values: the system's icon
// metrics and the program's icon resource. Tests also replace the version text or the
// capability, to reach the failures that the compiled-in values never cause.
struct ManifestInputs {
  IconMetrics icon_metrics = default_icon_metrics;
  const AssetBundle* icon_resource = nullptr;  // nullptr: the program has none
  std::string_view version_text;               // the compiled-in version
  Capability capability;                       // the compiled-in capability
};
ManifestInputs compiled_in_manifest_inputs(const AssetBundle* icon_resource);

// Builds the manifest. Throws std::invalid_argument when the version text is no semantic
// version or a window pattern does not compile; an icon that cannot be had only leaves the
// manifest without one.
ApplicationManifest build_application_manifest(const AssetBundle& asset_bundle, const ManifestInputs& inputs);

// The program's own: compiled-in values, the embedded icon resource, the default metrics
// (defined with the embedded tables; link pelliton_embedded).
ApplicationManifest build_application_manifest(const AssetBundle& asset_bundle);

// The body of manifest_builder_thread: builds the manifest and stores it in `result`, which
// start-up reads after joining the thread. A failure leaves the thread as an exception for
// the thread's start function to turn into the process's exit status 101.
void manifest_builder_thread_main(std::shared_ptr<const ApplicationManifest>& result,
                                  const AssetBundle& asset_bundle);

// The icon resource compiled into the program (link pelliton_embedded).
const AssetBundle& embedded_icon_resource();

}  // namespace pelliton
