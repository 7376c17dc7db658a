/*
 * Resolves the XDG base directories through an injectable environment lookup, so tests can supply
 * their own variables instead of the process's. xdg_home prefers the named variable and falls back
 * to a default under $HOME. web_view_dirs builds on xdg_home, and make_private_dir and adopt_dir
 * then create or move the directories it yields.
 */
#include "linux/xdg_dirs.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace pelliton {

namespace {

std::optional<std::filesystem::path> absolute_env(const EnvLookup& env, const char* name) {
  const char* value = env(name);
  // An empty value fails here too, since its first character is the terminator, not '/'.
  if (!value || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

const char* process_env(const char* name) { return std::getenv(name); }

std::optional<std::filesystem::path> xdg_home(XdgHome which, const EnvLookup& env) {
  const char* var = which == XdgHome::Data ? "XDG_DATA_HOME" : which == XdgHome::Config ? "XDG_CONFIG_HOME" : "XDG_CACHE_HOME";
  if (auto dir = absolute_env(env, var)) return dir;
  auto home = absolute_env(env, "HOME");
  if (!home) return std::nullopt;
  switch (which) {
    case XdgHome::Data: return *home / ".local" / "share";
    case XdgHome::Config: return *home / ".config";
    case XdgHome::Cache: return *home / ".cache";
  }
  // Reached only when `which` holds a value outside the three enumerators.
  return std::nullopt;
}

std::optional<WebViewDirs> web_view_dirs(const std::string& identifier, const EnvLookup& env) {
  auto data = xdg_home(XdgHome::Data, env);
  auto cache = xdg_home(XdgHome::Cache, env);
  if (!data || !cache || identifier.empty()) return std::nullopt;
  return WebViewDirs{*data / identifier / "webview", *cache / identifier};
}

bool make_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  // The umask can only clear bits, so a new directory is never wider than 0700.
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  if (errno != EEXIST) return false;
  // Made by an earlier version or by hand: tighten it, but never through a link.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return (st.st_mode & 07777) == 0700 || ::chmod(dir.c_str(), 0700) == 0;
}

bool adopt_dir(const std::filesystem::path& from, const std::filesystem::path& to) {
  struct stat st {};
  // Any lookup failure other than ENOENT, such as a permission error, also refuses the move.
  if (::lstat(to.c_str(), &st) == 0 || errno != ENOENT) return false;
  if (::lstat(from.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  std::error_code ec;
  if (to.has_parent_path()) std::filesystem::create_directories(to.parent_path(), ec);
  return ::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace pelliton
