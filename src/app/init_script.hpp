#pragma once
// The initialisation script of window `main`: recreates window.webkit.messageHandlers on top
// of the shell's invoke function, tells the page it runs on the desktop, hands it the
// per-install secret and points its native tile hook at the `vytile` scheme.
#include <string>
#include <string_view>

namespace pelliton {

inline constexpr std::string_view platform_name = "linux";
// Where WebKitGTK serves the `vytile` scheme for the page.
inline constexpr std::string_view tile_base = "vytile://t/";

// The stored script with its three placeholders __VY_PLATFORM__, __VY_SECRET__ and
// __VY_TILE_BASE__.
std::string_view init_script_template();

// Replaces every non-overlapping occurrence of `placeholder`, scanning left to right; the
// inserted text is not scanned again.
std::string replace_placeholder(std::string_view text, std::string_view placeholder, std::string_view value);

// The three fillings in their order: platform, then secret, then tile base, each value as
// a JSON string literal (the later steps see what the earlier ones inserted).
std::string fill_platform(std::string_view script, std::string_view platform);
std::string fill_secret_and_tile_base(std::string_view script, std::string_view secret, std::string_view base);

}  // namespace pelliton
