/*
 * Assembles the application manifest from compiled-in configuration plus the given inputs, which
 * are either the compiled-in ones or a test's replacements.
 */
#include "manifest/application_manifest.hpp"

#include <stdexcept>

#include "manifest/config_values.hpp"

namespace pelliton {

ManifestInputs compiled_in_manifest_inputs(const AssetBundle* icon_resource) {
  return ManifestInputs{default_icon_metrics, icon_resource, config::version, application_capability()};
}

ApplicationManifest build_application_manifest(const AssetBundle& asset_bundle, const ManifestInputs& inputs) {
  ApplicationManifest m;
  m.config.product_name = config::product_name;
  m.config.version = inputs.version_text;
  m.config.identifier = config::identifier;
  if (config::content_security_policy) m.config.content_security_policy = std::string(*config::content_security_policy);
  m.config.freeze_prototype = config::freeze_prototype;

  m.default_window_icon = load_default_window_icon(inputs.icon_resource, inputs.icon_metrics);

  // The version is parsed before the access table is built, so a bad version throws first.
  // config.version keeps the text, while package.version holds the parsed value.
  const auto version = parse_semantic_version(inputs.version_text);
  if (!version) throw std::invalid_argument("version \"" + std::string(inputs.version_text) + "\" is no semantic version");
  m.package.name = config::product_name;
  m.package.version = *version;
  m.package.authors.assign(std::begin(config::authors), std::end(config::authors));
  m.package.description = config::description;
  m.package.package_name = config::package_name;

  m.access = build_access_control(inputs.capability);
  // Only a pointer is kept, so the bundle must outlive the manifest.
  m.assets = &asset_bundle;
  return m;
}

}  // namespace pelliton
