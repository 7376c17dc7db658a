// The page access check on arbitrary command names and window labels (first byte: local or
// remote page; then the command name, a 0 byte, the label). Never crashes; a plugin name
// it accepts is exactly "plugin:<plugin>|<command>"; only the window "main" with a local
// page is ever allowed anything; a name without the "plugin:" prefix is never looked up.
#include "manifest/access_control.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

using namespace pelliton;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const AccessControl ac = build_access_control(application_capability());
  if (size == 0) return 0;
  const bool local = (data[0] & 1) != 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t zero = rest.find('\0');
  const std::string_view command = rest.substr(0, zero);
  const std::string_view label = zero == std::string_view::npos ? "main" : rest.substr(zero + 1);

  const CommandName name = parse_command_name(command);
  const bool prefixed = command.substr(0, 7) == "plugin:";
  if ((name.kind == CommandName::application_command) == prefixed) std::abort();
  if (name.kind == CommandName::plugin_command) {
    if ("plugin:" + std::string(name.plugin) + "|" + std::string(name.command) != command) std::abort();
    if (name.plugin.empty() || name.command.empty()) std::abort();
  }
  const CommandDecision d = ac.check(command, label, local);
  if ((d == CommandDecision::application) != (name.kind == CommandName::application_command)) std::abort();
  if (d == CommandDecision::allowed) {
    if (label != "main" || !local || name.kind != CommandName::plugin_command) std::abort();
    if (ac.commands.find(CommandKey{std::string(name.plugin), std::string(name.command)}) == ac.commands.end()) {
      std::abort();
    }
  }
  // The glob of the one capability on arbitrary labels: "main" and nothing else.
  static const GlobPattern main_pattern = *GlobPattern::compile("main");
  if (main_pattern.matches(label) != (label == "main")) std::abort();
  // Any text as a pattern: compiling never crashes, and a literal pattern matches itself.
  if (const auto g = GlobPattern::compile(label)) {
    if (label.find_first_of("*?[]") == std::string_view::npos && !g->matches(label)) std::abort();
  }
  return 0;
}
