#pragma once
// What the GTK shell takes from the application manifest, in one place.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell.hpp"

namespace pelliton::gtk {

// An RGBA image, 4 bytes a pixel, rows from top to bottom.
struct RgbaIcon {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;
};

struct ManifestView {
  std::string name;        // product name
  std::string version;     // "1.1.0"
  std::string identifier;  // names the application data directory
  std::optional<RgbaIcon> icon;
  // A bundle path such as "/index.html" to the file's bytes.
  std::function<std::optional<std::vector<uint8_t>>(std::string_view path)> asset;
  // May a page of the window with this label (a page of the bundle when `local`) call this
  // plugin command?
  std::function<bool(std::string_view plugin, std::string_view command, std::string_view window_label, bool local)>
      allowed;
};

ManifestView view_of(std::shared_ptr<const ApplicationManifest> manifest);

}  // namespace pelliton::gtk
