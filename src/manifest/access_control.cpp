/*
 * Builds the table that decides which shell plugin commands a page may call, and checks
 * invocations against it. Fixed command lists per plugin become permission manifests, and each
 * command gets an allow and a deny permission. build_access_control expands a capability's
 * permission and set identifiers through those manifests into per-command entries, one per window
 * glob, and drops every command that any reached permission denies. check parses the invoked name,
 * looks up the plugin and command, and accepts the first entry whose page kind and window glob
 * fit. GlobPattern compiles label patterns into tokens once and matches them without recursion.
 */
#include "manifest/access_control.hpp"

#include "manifest/config_values.hpp"

#include <functional>
#include <set>
#include <span>
#include <stdexcept>

namespace pelliton {
namespace {

// The commands of each plugin: those of its default set, then the others. The default sets
// grant reading and the harmless; commands that change a window, a webview or the
// application (and every dialog) need a permission that the application does not grant.
constexpr std::string_view app_default[] = {
    "version", "name", "identifier", "bundle_type", "shell_version", "supports_multiple_windows",
    "register_listener", "remove_listener"};
// Commands listed only in an *_other array get allow and deny permissions but are left out of the
// plugin's default set.
constexpr std::string_view app_other[] = {"app_show", "app_hide", "default_window_icon", "set_app_theme"};

constexpr std::string_view event_default[] = {"emit", "emit_to", "listen", "unlisten"};

constexpr std::string_view image_default[] = {"new", "from_bytes", "from_path", "rgba", "size"};

constexpr std::string_view menu_default[] = {
    "new", "append", "prepend", "insert", "remove", "remove_at", "items", "get",
    "popup", "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text",
    "is_enabled", "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp",
    "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"};

constexpr std::string_view path_default[] = {
    "resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"};

constexpr std::string_view resources_default[] = {"close"};

constexpr std::string_view tray_default[] = {
    "new", "get_by_id", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
    "set_show_menu_on_left_click", "set_tooltip", "set_title", "set_visible", "set_temp_dir_path",
    "set_icon_with_as_template"};

constexpr std::string_view webview_default[] = {
    "get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"};
constexpr std::string_view webview_other[] = {
    "create_webview", "create_webview_window", "webview_close", "set_webview_size", "set_webview_position",
    "set_webview_focus", "set_webview_zoom", "reparent", "print", "clear_all_browsing_data"};

constexpr std::string_view window_default[] = {
    "get_all_windows", "title", "inner_position", "outer_position", "inner_size", "outer_size",
    "current_monitor", "primary_monitor", "available_monitors", "monitor_from_point", "cursor_position",
    "scale_factor", "theme", "activity_name", "scene_identifier", "is_focused", "is_visible",
    "is_decorated", "is_enabled", "is_resizable", "is_closable", "is_minimizable", "is_maximizable",
    "is_minimized", "is_maximized", "is_fullscreen", "is_always_on_top", "internal_toggle_maximize"};
constexpr std::string_view window_other[] = {
    "create", "close", "destroy", "show", "hide", "minimize", "unminimize", "maximize", "unmaximize",
    "toggle_maximize", "set_title", "set_size", "set_min_size", "set_max_size", "set_position",
    "set_fullscreen", "set_focus", "set_always_on_top", "set_decorations", "set_resizable",
    "set_enabled", "set_icon", "set_cursor_icon", "set_cursor_position", "set_ignore_cursor_events",
    "start_dragging", "center", "request_user_attention", "set_theme"};

// These are passed as the dialog plugin's defaults, so "dialog:default" allows all three, but
// core:default does not include that set.
constexpr std::string_view dialog_commands[] = {"message", "save", "open"};

struct PluginCommands {
  std::string_view plugin;
  std::span<const std::string_view> defaults;
  std::span<const std::string_view> others;
};

// Each plugin name becomes both the prefix "core:<plugin>:" and the plugin field of CommandKey, so
// it must equal the name parse_command_name extracts from "plugin:<plugin>|...".
constexpr PluginCommands core_plugins[] = {
    {"app", app_default, app_other},
    {"event", event_default, {}},
    {"image", image_default, {}},
    {"menu", menu_default, {}},
    {"path", path_default, {}},
    {"resources", resources_default, {}},
    {"tray", tray_default, {}},
    {"webview", webview_default, webview_other},
    {"window", window_default, window_other},
};

// "set_title" -> "set-title", as permission identifiers write command names.
std::string kebab(std::string_view command) {
  std::string s(command);
  for (char& c : s) {
    if (c == '_') c = '-';
  }
  return s;
}

PermissionManifest plugin_manifest(std::string_view prefix, std::string_view plugin,
                                   std::span<const std::string_view> defaults,
                                   std::span<const std::string_view> others) {
  PermissionManifest m;
  m.plugin = plugin;
  m.default_set = std::string(prefix) + "default";
  // Both lists get the same pair of permissions: for "set_title" with prefix "core:window:" this
  // adds "core:window:allow-set-title", allowing set_title, and "core:window:deny-set-title",
  // denying it.
  for (auto list : {defaults, others}) {
    for (std::string_view command : list) {
      m.permissions.push_back({std::string(prefix) + "allow-" + kebab(command), {std::string(command)}, {}});
      m.permissions.push_back({std::string(prefix) + "deny-" + kebab(command), {}, {std::string(command)}});
    }
  }
  for (std::string_view command : defaults) m.default_permissions.push_back(std::string(prefix) + "allow-" + kebab(command));
  return m;
}

// The character classes of a well-formed plugin name and command name; uppercase letters are
// refused.
bool plugin_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }
bool command_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

}  // namespace

std::optional<GlobPattern> GlobPattern::compile(std::string_view pattern) {
  GlobPattern g;
  g.text_ = pattern;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '*') {
      // Runs of '*' are one; labels have no separators for "**" to mean more.
      if (g.tokens_.empty() || g.tokens_.back().kind != Token::any_run) g.tokens_.push_back({Token::any_run});
    } else if (c == '?') {
      g.tokens_.push_back({Token::any_one});
    } else if (c == '[') {
      Token t{Token::set};
      size_t j = i + 1;
      if (j < pattern.size() && pattern[j] == '!') {
        t.negated = true;
        ++j;
      }
      // A ']' right after the opening belongs to the set.
      const size_t first = j;
      // Scans to the closing ']', which ends the set unless it is the set's first character, so
      // "[]a]" holds ']' and 'a'.
      while (j < pattern.size() && (pattern[j] != ']' || j == first)) {
        // A '-' forms a range only when a character other than ']' follows it, so in "[a-]" the
        // '-' is a member by itself.
        if (j + 2 < pattern.size() && pattern[j + 1] == '-' && pattern[j + 2] != ']') {
          // A reversed range such as "z-a" makes the whole pattern fail to compile.
          if (pattern[j] > pattern[j + 2]) return std::nullopt;
          t.ranges.emplace_back(pattern[j], pattern[j + 2]);
          j += 3;
        } else {
          t.ranges.emplace_back(pattern[j], pattern[j]);
          ++j;
        }
      }
      // With "[!]" the ']' is taken as a member and the pattern then ends, so it counts as
      // unclosed.
      if (j >= pattern.size() || t.ranges.empty()) return std::nullopt;  // unclosed
      g.tokens_.push_back(std::move(t));
      // i lands on the closing ']', and the loop's increment steps past it.
      i = j;
    } else if (c == ']') {
      return std::nullopt;  // a set closed that never opened
    } else {
      g.tokens_.push_back({Token::literal, c});
    }
  }
  return g;
}

bool GlobPattern::matches(std::string_view text) const {
  // Iterative matching with one backtrack point for the last '*': linear in practice and
  // never exponential.
  size_t t = 0, p = 0;
  // star_p remembers the latest any_run token and star_t the text position it was tried from; on a
  // mismatch the run absorbs one more character and matching resumes after it. For "m*n" against
  // "main": 'm' matches, the run starts at 1, 'n' fails on 'a' and on 'i', then matches the final
  // 'n', and all tokens are used.
  size_t star_p = std::string_view::npos, star_t = 0;
  while (t < text.size()) {
    if (p < tokens_.size()) {
      const Token& tok = tokens_[p];
      if (tok.kind == Token::any_run) {
        star_p = p++;
        star_t = t;
        continue;
      }
      bool ok = false;
      if (tok.kind == Token::literal) {
        ok = tok.c == text[t];
      } else if (tok.kind == Token::any_one) {
        ok = true;
      } else {
        bool in = false;
        for (auto [lo, hi] : tok.ranges) in = in || (text[t] >= lo && text[t] <= hi);
        ok = in != tok.negated;
      }
      if (ok) {
        ++p;
        ++t;
        continue;
      }
    }
    // Reached on a mismatch, and also when the tokens run out before the text does.
    if (star_p == std::string_view::npos) return false;
    p = star_p + 1;
    t = ++star_t;
  }
  while (p < tokens_.size() && tokens_[p].kind == Token::any_run) ++p;
  // Trailing any_run tokens were skipped just above, since they match the empty rest, so "main*"
  // matches "main".
  return p == tokens_.size();
}

CommandName parse_command_name(std::string_view name) {
  constexpr std::string_view prefix = "plugin:";
  // Any name without the prefix, including the empty one, is left to the application's handler.
  if (name.substr(0, prefix.size()) != prefix) return {CommandName::application_command, {}, {}};
  const std::string_view rest = name.substr(prefix.size());
  const size_t bar = rest.find('|');
  // The first '|' splits the plugin from the command, and both sides must be non-empty.
  // "plugin:|title" and "plugin:window|" are therefore malformed, and a second '|' fails the
  // command's character check.
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size()) return {CommandName::malformed, {}, {}};
  const std::string_view plugin = rest.substr(0, bar);
  const std::string_view command = rest.substr(bar + 1);
  for (char c : plugin) {
    if (!plugin_char(c)) return {CommandName::malformed, {}, {}};
  }
  for (char c : command) {
    if (!command_char(c)) return {CommandName::malformed, {}, {}};
  }
  // The views point into `name`, which must outlive the result.
  return {CommandName::plugin_command, plugin, command};
}

CommandDecision AccessControl::check(std::string_view command_name, std::string_view window_label,
                                     bool local_page) const {
  const CommandName name = parse_command_name(command_name);
  if (name.kind == CommandName::application_command) return CommandDecision::application;
  if (name.kind == CommandName::malformed) return CommandDecision::refused;
  const auto it = commands.find(CommandKey{std::string(name.plugin), std::string(name.command)});
  // A well-formed command missing from the table is refused, whether it was never granted or was
  // denied.
  if (it == commands.end()) return CommandDecision::refused;
  for (const ResolvedCommand& entry : it->second) {
    // An entry applies only to the page kind its capability covered; an entry built with remote
    // false never admits a remote page.
    const bool page_ok = local_page ? entry.local_pages : entry.remote_pages;
    if (page_ok && entry.window.matches(window_label)) return CommandDecision::allowed;
  }
  return CommandDecision::refused;
}

std::vector<PermissionManifest> shell_permission_manifests() {
  std::vector<PermissionManifest> out;
  PermissionManifest core;
  core.plugin = "core";
  core.default_set = "core:default";
  for (const PluginCommands& p : core_plugins) {
    const std::string prefix = "core:" + std::string(p.plugin) + ":";
    out.push_back(plugin_manifest(prefix, p.plugin, p.defaults, p.others));
    // The core manifest's default set lists each plugin's default set identifier, so granting
    // "core:default" expands to all nine.
    core.default_permissions.push_back(out.back().default_set);
  }
  out.push_back(std::move(core));
  out.push_back(plugin_manifest("dialog:", "dialog", dialog_commands, {}));
  return out;
}

Capability application_capability() {
  Capability c;
  c.windows.assign(std::begin(config::capability_windows), std::end(config::capability_windows));
  c.local = config::capability_local;
  c.permissions.assign(std::begin(config::capability_permissions), std::end(config::capability_permissions));
  return c;
}

AccessControl build_access_control(const Capability& capability) {
  std::vector<GlobPattern> windows;
  for (const std::string& pattern : capability.windows) {
    auto glob = GlobPattern::compile(pattern);
    // Patterns are compiled first, so a bad one throws before any permission is resolved.
    if (!glob) throw std::invalid_argument("window pattern \"" + pattern + "\" does not compile");
    windows.push_back(std::move(*glob));
  }

  AccessControl ac;
  ac.manifests = shell_permission_manifests();

  // Every identifier a capability may name: permissions and default sets, with the plugin
  // they belong to.
  std::map<std::string, std::pair<const PermissionManifest*, const Permission*>> permissions;
  std::map<std::string, const PermissionManifest*> sets;
  // Both maps hold pointers into ac.manifests, which stays unchanged for the rest of the build, so
  // the pointers remain valid.
  for (const PermissionManifest& m : ac.manifests) {
    sets[m.default_set] = &m;
    for (const Permission& p : m.permissions) permissions[p.identifier] = {&m, &p};
  }

  std::set<std::string> seen;
  std::set<CommandKey> denied;
  std::function<void(const std::string&)> grant = [&](const std::string& id) {
    // `seen` keeps an identifier that is reached twice, or a set that names itself, from being
    // expanded again and adding duplicate entries.
    if (!seen.insert(id).second) return;
    if (auto s = sets.find(id); s != sets.end()) {
      for (const std::string& member : s->second->default_permissions) grant(member);
      return;
    }
    const auto p = permissions.find(id);
    if (p == permissions.end()) throw std::invalid_argument("unknown permission " + id);
    // Denials are only collected here, so a deny permission removes its command whatever order the
    // identifiers come in.
    for (const std::string& command : p->second.second->deny) denied.insert({p->second.first->plugin, command});
    for (const std::string& command : p->second.second->allow) {
      auto& entries = ac.commands[CommandKey{p->second.first->plugin, command}];
      for (const GlobPattern& window : windows) {
        // One entry is added per window pattern, and check accepts a label that matches any of
        // them.
        entries.push_back(ResolvedCommand{window, {}, capability.local, capability.remote});
      }
    }
  };
  for (const std::string& id : capability.permissions) grant(id);
  for (const CommandKey& key : denied) ac.commands.erase(key);  // a denial wins over any grant
  return ac;
}

}  // namespace pelliton
