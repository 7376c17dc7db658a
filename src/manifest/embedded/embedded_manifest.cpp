// The manifest from the tables compiled into this program. Kept apart from the rest of
// src/manifest so that only what links pelliton_embedded carries the tables.
#include "manifest/application_manifest.hpp"

namespace pelliton {

ApplicationManifest build_application_manifest(const AssetBundle& asset_bundle) {
  return build_application_manifest(asset_bundle, compiled_in_manifest_inputs(&embedded_icon_resource()));
}

void manifest_builder_thread_main(std::shared_ptr<const ApplicationManifest>& result,
                                  const AssetBundle& asset_bundle) {
  result = std::make_shared<const ApplicationManifest>(build_application_manifest(asset_bundle));
}

}  // namespace pelliton
