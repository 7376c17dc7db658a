#pragma once
// Which of the shell's plugin commands a page may invoke. The shell has nine core plugins
// (app, event, image, menu, path, resources, tray, webview, window) and the dialog plugin;
// a page invokes one of their commands by the name "plugin:<plugin>|<command>", e.g.
// "plugin:window|title". Every command has a permission that allows it alone and one that
// denies it ("core:window:allow-title", "core:window:deny-title"), and every plugin has a
// default set. The application's one capability grants the nine core default sets to the
// window "main" for local pages; the resolved table of allowed commands is built from it
// once, with the manifest. Application commands ("bridge") never go through the table.
#include <compare>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelliton {

// A glob over labels: '*' any run of characters, '?' one character, "[...]" one of a set
// (ranges "a-z", "[!...]" negates), "[*]" etc. for a literal. A pattern with an unclosed or
// empty set does not compile.
class GlobPattern {
 public:
  static std::optional<GlobPattern> compile(std::string_view pattern);
  bool matches(std::string_view text) const;
  const std::string& text() const { return text_; }

 private:
  struct Token {
    enum Kind { literal, any_one, any_run, set } kind;
    char c = 0;                                   // literal
    std::vector<std::pair<char, char>> ranges{};  // set
    bool negated = false;                         // set
  };
  std::string text_;
  std::vector<Token> tokens_;
};

struct Permission {
  std::string identifier;            // "core:window:allow-title"
  std::vector<std::string> allow;    // command names
  std::vector<std::string> deny;
};

struct PermissionManifest {
  std::string plugin;                    // "window", "dialog"; "core" for the core set
  std::vector<Permission> permissions;
  std::string default_set;               // identifier of the default set, "core:window:default"
  std::vector<std::string> default_permissions;  // permission or set identifiers
};

struct CommandKey {
  std::string plugin;
  std::string command;
  friend auto operator<=>(const CommandKey&, const CommandKey&) = default;
};

struct ResolvedCommand {
  GlobPattern window;
  std::vector<GlobPattern> webviews;  // none here
  bool local_pages = true;            // the application's own pages
  bool remote_pages = false;          // no remote address is granted
};

// A command name as the page invokes it.
struct CommandName {
  enum Kind {
    application_command,  // no "plugin:" prefix, e.g. "bridge": for the invoke handler
    plugin_command,       // "plugin:<plugin>|<command>", [a-z0-9-]+ and [a-z0-9_]+
    malformed,            // "plugin:" without a well-formed rest: refused
  } kind;
  std::string_view plugin;
  std::string_view command;
};
CommandName parse_command_name(std::string_view name);

enum class CommandDecision {
  allowed,      // a plugin command the table allows for this window and page
  refused,      // any other plugin command: the invocation fails
  application,  // not looked up: the application's invoke handler decides
};

struct AccessControl {
  std::vector<PermissionManifest> manifests;                    // the shell's, per plugin
  std::map<CommandKey, std::vector<ResolvedCommand>> commands;  // allowed commands only

  CommandDecision check(std::string_view command_name, std::string_view window_label, bool local_page) const;
};

// The permission manifests of the shell's nine core plugins, the core set and the dialog
// plugin.
std::vector<PermissionManifest> shell_permission_manifests();

// A grant of permissions (or sets) to the windows whose labels match one of the glob
// patterns, for local pages, remote ones, or both.
struct Capability {
  std::vector<std::string> windows;
  bool local = true;
  bool remote = false;
  std::vector<std::string> permissions;
};

// The application's one capability (config/capabilities/main.json): the core default set
// for the window "main", local pages only.
Capability application_capability();

// The tables for `capability`. Throws std::invalid_argument when a window pattern does not
// compile or a permission is unknown.
AccessControl build_access_control(const Capability& capability);

}  // namespace pelliton
