/*
 * Checks the command access table built from the application capability. The table's contents are
 * compared with the permission manifests, and each manifest must pair every allow with a deny.
 * check is tried with command names, window labels and local or remote pages, and the glob
 * patterns that match labels are tested too. app_access builds the default table once and the
 * tests share it; tests that alter the capability build their own.
 */
#include "manifest/access_control.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace pelliton {
namespace {

// The function-local static is built on first call, and its initialisation is thread-safe in C++11
// and later. Callers only get a const reference.
const AccessControl& app_access() {
  static const AccessControl ac = build_access_control(application_capability());
  return ac;
}

TEST(AccessControl, TableHoldsExactlyTheCoreDefaultSets) {
  const AccessControl& ac = app_access();
  std::map<std::string, size_t> per_plugin;
  // Every entry must hold exactly one grant: label main, no webview restriction, local pages
  // allowed and remote pages refused.
  for (const auto& [key, entries] : ac.commands) {
    ++per_plugin[key.plugin];
    ASSERT_EQ(entries.size(), 1u) << key.plugin << "|" << key.command;
    EXPECT_EQ(entries[0].window.text(), "main");
    EXPECT_TRUE(entries[0].webviews.empty());
    EXPECT_TRUE(entries[0].local_pages);
    EXPECT_FALSE(entries[0].remote_pages);
  }
  // Per-plugin command counts: 8+4+5+22+8+1+12+4+28 adds up to the 92 checked next.
  const std::map<std::string, size_t> want{{"app", 8},  {"event", 4}, {"image", 5},   {"menu", 22},  {"path", 8},
                                           {"resources", 1}, {"tray", 12}, {"webview", 4}, {"window", 28}};
  EXPECT_EQ(per_plugin, want);
  EXPECT_EQ(ac.commands.size(), 92u);

  // Exactly the allowing permissions of the nine default sets.
  std::set<CommandKey> from_sets;
  // Rebuilds the expected keys from the manifests: for each plugin other than core and dialog, the
  // allow lists of the permissions named in its default set. core has no permissions of its own.
  // Dialog is left out, and the refusal rows below confirm its commands never reach the table.
  for (const PermissionManifest& m : ac.manifests) {
    if (m.plugin == "core" || m.plugin == "dialog") continue;
    for (const std::string& id : m.default_permissions) {
      for (const Permission& p : m.permissions) {
        if (p.identifier == id) {
          for (const auto& c : p.allow) from_sets.insert({m.plugin, c});
        }
      }
    }
  }
  std::set<CommandKey> in_table;
  for (const auto& [key, entries] : ac.commands) in_table.insert(key);
  EXPECT_EQ(in_table, from_sets);
}

TEST(AccessControl, EveryCommandHasAnAllowAndADenyPermission) {
  // Each permission names exactly one command, either as allow or as deny. The allowed set must
  // equal the denied set, so every command has both kinds.
  const auto manifests = shell_permission_manifests();
  std::set<std::string> plugins;
  for (const PermissionManifest& m : manifests) {
    plugins.insert(m.plugin);
    std::set<std::string> allowed, denied;
    for (const Permission& p : m.permissions) {
      // Sorts the single command into allowed or denied, depending on which list holds it.
      ASSERT_EQ(p.allow.size() + p.deny.size(), 1u) << p.identifier;
      (p.allow.empty() ? denied : allowed).insert(p.allow.empty() ? p.deny[0] : p.allow[0]);
    }
    EXPECT_EQ(allowed, denied) << m.plugin;
  }
  EXPECT_EQ(plugins, (std::set<std::string>{"app", "event", "image", "menu", "path", "resources", "tray", "webview",
                                            "window", "core", "dialog"}));
  for (const PermissionManifest& m : manifests) {
    if (m.plugin == "core") {
      EXPECT_TRUE(m.permissions.empty()) << "the core set has no permissions of its own";
      // The core set only gathers other sets: nine identifiers, one for each plugin in the table.
      EXPECT_EQ(m.default_permissions.size(), 9u);
    }
    if (m.plugin == "dialog") {
      EXPECT_EQ(m.default_permissions,
                (std::vector<std::string>{"dialog:allow-message", "dialog:allow-save", "dialog:allow-open"}));
    }
  }
}

TEST(AccessControl, ChecksCommandWindowAndPage) {
  // Labels are compared exactly, so main2, Main and the empty label are refused. A plugin name
  // must be plugin:, a known lowercase plugin, one '|' and an exact command with nothing after it.
  // Any name without the plugin: prefix goes to the application.
  struct Case {
    const char* command;
    const char* label;
    bool local;
    CommandDecision want;
  } cases[] = {
      {"plugin:window|title", "main", true, CommandDecision::allowed},
      {"plugin:window|internal_toggle_maximize", "main", true, CommandDecision::allowed},
      {"plugin:app|version", "main", true, CommandDecision::allowed},
      {"plugin:resources|close", "main", true, CommandDecision::allowed},
      // Its permission exists, but no default set holds it.
      {"plugin:window|set_title", "main", true, CommandDecision::refused},
      {"plugin:window|close", "main", true, CommandDecision::refused},
      {"plugin:webview|create_webview_window", "main", true, CommandDecision::refused},
      {"plugin:app|app_hide", "main", true, CommandDecision::refused},
      {"plugin:dialog|message", "main", true, CommandDecision::refused},
      {"plugin:dialog|save", "main", true, CommandDecision::refused},
      {"plugin:dialog|open", "main", true, CommandDecision::refused},
      // Another window, a remote page.
      {"plugin:window|title", "other", true, CommandDecision::refused},
      {"plugin:window|title", "main2", true, CommandDecision::refused},
      {"plugin:window|title", "Main", true, CommandDecision::refused},
      {"plugin:window|title", "", true, CommandDecision::refused},
      {"plugin:window|title", "main", false, CommandDecision::refused},
      {"plugin:dialog|save", "main", false, CommandDecision::refused},
      // Not a plugin command at all: never looked up, whatever the window and page.
      {"bridge", "main", true, CommandDecision::application},
      {"bridge", "other", false, CommandDecision::application},
      {"something_else", "main", true, CommandDecision::application},
      // Malformed plugin names.
      {"plugin:window|", "main", true, CommandDecision::refused},
      {"plugin:|title", "main", true, CommandDecision::refused},
      {"plugin:window", "main", true, CommandDecision::refused},
      {"plugin:window|title|x", "main", true, CommandDecision::refused},
      {"plugin:Window|title", "main", true, CommandDecision::refused},
      {"plugin:window|Title", "main", true, CommandDecision::refused},
      {"plugin:window|title ", "main", true, CommandDecision::refused},
      {"plugin:core:window|title", "main", true, CommandDecision::refused},
      {"plugin:nothing|title", "main", true, CommandDecision::refused},
  };
  // The message names the command, label and page kind so that a failing row can be found.
  for (const auto& c : cases) {
    EXPECT_EQ(app_access().check(c.command, c.label, c.local), c.want)
        << c.command << " from " << c.label << (c.local ? " (local)" : " (remote)");
  }
}

TEST(AccessControl, BridgeIsNeverLookedUp) {
  // Even a table that names "bridge" under every reading gives the same answer as none.
  AccessControl odd;
  // One key spells bridge as both plugin and command, the other uses an empty plugin. Lookup under
  // either reading would hit an entry with no grants, and would therefore refuse.
  odd.commands[CommandKey{"bridge", "bridge"}] = {};
  odd.commands[CommandKey{"", "bridge"}] = {};
  const AccessControl empty;
  // The cast gives the braced list a single element type: &odd alone is non-const and would clash
  // with the two const pointers.
  for (const AccessControl* ac : {static_cast<const AccessControl*>(&odd), &empty, &app_access()}) {
    EXPECT_EQ(ac->check("bridge", "main", true), CommandDecision::application);
    EXPECT_EQ(ac->check("bridge", "x", false), CommandDecision::application);
  }
  EXPECT_EQ(parse_command_name("bridge").kind, CommandName::application_command);
}

TEST(AccessControl, DenialWinsAndUnknownPermissionsFail) {
  Capability c = application_capability();
  // A deny for window|title takes that command out of the table, so 92 entries become 91. check
  // then refuses it even from main on a local page.
  c.permissions.push_back("core:window:deny-title");
  const AccessControl ac = build_access_control(c);
  EXPECT_EQ(ac.commands.size(), 91u);
  EXPECT_EQ(ac.check("plugin:window|title", "main", true), CommandDecision::refused);

  // An identifier that no manifest defines makes the build throw rather than being skipped.
  c.permissions = {"core:window:allow-fly"};
  EXPECT_THROW(build_access_control(c), std::invalid_argument);
}

// Inside a class, a ']' right after '[' is literal, as is '*'; '!' negates and a-z is
// case-sensitive. The last row lets the stars split the run of a's in many ways, but none ends in
// b, so it must give false.
TEST(GlobPattern, MatchesLabels) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"main", "main", true},     {"main", "mai", false},     {"main", "mainx", false},  {"main", "", false},
      {"*", "", true},            {"*", "anything", true},    {"ma*", "main", true},     {"*in", "main", true},
      {"m*n", "main", true},      {"m*n", "mainx", false},    {"m**n", "main", true},    {"ma?n", "main", true},
      {"ma?n", "man", false},     {"[mn]ain", "nain", true},  {"[!m]ain", "main", false}, {"[!m]ain", "rain", true},
      {"[a-z]ain", "main", true}, {"[a-z]ain", "Main", false}, {"[]]", "]", true},      {"[*]", "*", true},
      {"[*]", "a", false},        {"*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
  };
  for (const auto& c : cases) {
    const auto g = GlobPattern::compile(c.pattern);
    ASSERT_TRUE(g) << c.pattern;
    EXPECT_EQ(g->matches(c.text), c.match) << c.pattern << " ~ " << c.text;
  }
  // Unbalanced brackets, an empty class and the reversed range z-a are refused when compiling, not
  // read as literal text.
  for (const char* bad : {"[main", "main]", "[", "[!", "[z-a]", "[]"}) {
    EXPECT_FALSE(GlobPattern::compile(bad)) << bad;
  }
}

}  // namespace
}  // namespace pelliton
