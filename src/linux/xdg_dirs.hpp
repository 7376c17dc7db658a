#pragma once
// The user's base directories by the XDG rules, read one way for the whole program: the
// program's data directory, the web view's storage and cache, and the page's path
// commands. A variable that is unset, empty or relative is invalid and ignored, and the
// default under an absolute $HOME takes its place (GLib would take a relative value as it
// stands, and the web view's storage would land relative to the working directory).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace pelliton {

enum class XdgHome { Data, Config, Cache };

// Reads one environment variable; nullptr when unset.
using EnvLookup = std::function<const char*(const char* name)>;
const char* process_env(const char* name);

// $XDG_DATA_HOME (default ~/.local/share), $XDG_CONFIG_HOME (~/.config) or $XDG_CACHE_HOME
// (~/.cache); nothing when neither the variable nor $HOME is an absolute path.
std::optional<std::filesystem::path> xdg_home(XdgHome which, const EnvLookup& env = process_env);

// Where the web view keeps what pages store (local storage, databases, HSTS, media keys)
// and its caches: under the program's own identifier, beside its other data.
struct WebViewDirs {
  std::filesystem::path data;   // <data home>/<identifier>/webview
  std::filesystem::path cache;  // <cache home>/<identifier>
};
std::optional<WebViewDirs> web_view_dirs(const std::string& identifier, const EnvLookup& env = process_env);

// Creates `dir` (and missing parents) readable by its owner only; an existing directory is
// made owner-only. False when it is not a directory afterwards or its mode can't be set.
bool make_private_dir(const std::filesystem::path& dir);

// Moves the directory `from` to `to` when `to` does not exist yet and `from` is a directory
// (not a link to one), so that data kept at an old place is found at the new one. False
// when nothing was moved.
bool adopt_dir(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace pelliton
