#pragma once
// The shell's plugin commands that a page may call once the access check has allowed them:
// application information, paths, events between pages, and reading its web view and
// window (plus toggling maximise). Commands of plugins this desktop shell has no use for
// (tray, menu, image, resources) fail with an error naming the command.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_text.hpp"
#include "linux/gtk/gtk_page_window.hpp"
#include "linux/gtk/gtk_manifest_view.hpp"

namespace pelliton::gtk {

// The outcome of one plugin command: a JSON value for the page, or an error text with
// which its promise is rejected.
struct InvokeResult {
  bool ok = true;
  Json value;
  std::string error;
  static InvokeResult success(Json v = nullptr) { return {true, std::move(v), {}}; }
  static InvokeResult failure(std::string e) { return {false, nullptr, std::move(e)}; }
};

struct PluginContext {
  const ManifestView& app;
  std::shared_ptr<GtkPageWindow> caller;
  const std::vector<std::shared_ptr<GtkPageWindow>>& windows;
};

// Main thread. `plugin` and `command` as the page named them ("window", "title").
InvokeResult serve_plugin_command(PluginContext& ctx, std::string_view plugin, std::string_view command,
                                  const Json& args);

}  // namespace pelliton::gtk
