/*
 * Serves the plugin commands that pages invoke. serve_plugin_command picks a handler by plugin
 * name (app, path, event, webview or window), and each handler tests the command name in turn and
 * returns an InvokeResult. Unknown commands fail with a text of the form "plugin.command: reason".
 * Arguments come from a JSON object, and a missing or mistyped key falls back to a default. The
 * window, webview and event handlers read or change the GtkWindow, WebKitWebView and listeners of
 * GtkPageWindow objects, which are for the main thread only, so calls must be made there.
 */
#include "linux/gtk/gtk_plugins.hpp"

#include "linux/xdg_dirs.hpp"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace pelliton::gtk {

namespace {

namespace fs = std::filesystem;

// For example, fail("path", "dirname", "path has no parent") gives "path.dirname: path has no
// parent".
InvokeResult fail(std::string_view plugin, std::string_view command, std::string_view why) {
  return InvokeResult::failure(std::string(plugin) + "." + std::string(command) + ": " + std::string(why));
}

// Gives "" when args is not an object or the key is missing or not a string, so callers treat an
// empty text as absent.
std::string text_arg(const Json& args, const char* key) {
  if (args.is_object() && args.contains(key) && args[key].is_string()) return args[key].get<std::string>();
  return {};
}

// A missing or empty "label" targets the calling window; a label that matches no window gives
// null, which callers report as no such window or webview.
std::shared_ptr<GtkPageWindow> target_window(PluginContext& ctx, const Json& args) {
  const std::string label = text_arg(args, "label");
  if (label.empty()) return ctx.caller;
  for (auto& w : ctx.windows)
    if (w->label() == label) return w;
  return nullptr;
}

// Positions go to pages as {"x","y"} objects and sizes as {"width","height"} objects.
Json point(int x, int y) { return Json{{"x", x}, {"y", y}}; }
Json size(int w, int h) { return Json{{"width", w}, {"height", h}}; }

// A null monitor becomes JSON null, and so does a missing model name. GDK gives geometry in
// logical pixels, which are multiplied by the scale factor; for example, a 1920x1080 monitor at
// scale 2 reports a size of 3840x2160.
Json monitor_json(GdkMonitor* m) {
  if (!m) return nullptr;
  GdkRectangle geo{}, work{};
  gdk_monitor_get_geometry(m, &geo);
  gdk_monitor_get_workarea(m, &work);
  const int scale = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  return Json{{"name", model ? Json(model) : Json(nullptr)},
              {"position", point(geo.x * scale, geo.y * scale)},
              {"size", size(geo.width * scale, geo.height * scale)},
              {"workArea", {{"position", point(work.x * scale, work.y * scale)},
                            {"size", size(work.width * scale, work.height * scale)}}},
              {"scaleFactor", scale}};
}

// ---- app ----

InvokeResult app_command(PluginContext& ctx, std::string_view c) {
  if (c == "name") return InvokeResult::success(ctx.app.name);
  if (c == "version") return InvokeResult::success(ctx.app.version);
  if (c == "identifier") return InvokeResult::success(ctx.app.identifier);
  // Both names answer with the WebKit library version as "major.minor.micro".
  if (c == "tauri_version" || c == "shell_version") {
    return InvokeResult::success(std::to_string(webkit_get_major_version()) + "." +
                                 std::to_string(webkit_get_minor_version()) + "." +
                                 std::to_string(webkit_get_micro_version()));
  }
  if (c == "bundle_type") return InvokeResult::success(nullptr);  // not installed from a package bundle
  if (c == "supports_multiple_windows") return InvokeResult::success(true);
  // The shell raises no application events on this desktop; listeners are accepted.
  if (c == "register_listener" || c == "remove_listener") return InvokeResult::success(nullptr);
  return fail("app", c, "no such command");
}

// ---- path ----

// The numbering of the shell's base directories, as pages pass them.
std::optional<fs::path> base_directory(PluginContext& ctx, int id) {
  // Gives nullopt when GLib knows no such user directory.
  auto special = [](GUserDirectory d) -> std::optional<fs::path> {
    const char* p = g_get_user_special_dir(d);
    if (!p) return std::nullopt;
    return fs::path(p);
  };
  const fs::path home = g_get_home_dir();
  // The same reading of the XDG variables as the program's own directories.
  const auto cache = xdg_home(XdgHome::Cache), config = xdg_home(XdgHome::Config), data = xdg_home(XdgHome::Data);
  // Keeps a missing base missing instead of resolving the rest against an empty path.
  auto under = [](const std::optional<fs::path>& base, const fs::path& rest) -> std::optional<fs::path> {
    if (!base) return std::nullopt;
    return *base / rest;
  };
  // The identifier is used as one relative path component, so id 13 gives, for example, "<config
  // home>/<identifier>".
  const fs::path app = ctx.app.identifier;
  // Ids 4 and 5 give the same data directory, and 14 and 15 the same application data directory.
  // Any id outside 1 to 23 gives nullopt, which resolve_directory reports as an unknown base
  // directory.
  switch (id) {
    case 1: return special(G_USER_DIRECTORY_MUSIC);
    case 2: return cache;
    case 3: return config;
    case 4:
    case 5: return data;
    case 6: return special(G_USER_DIRECTORY_DOCUMENTS);
    case 7: return special(G_USER_DIRECTORY_DOWNLOAD);
    case 8: return special(G_USER_DIRECTORY_PICTURES);
    case 9: return special(G_USER_DIRECTORY_PUBLIC_SHARE);
    case 10: return special(G_USER_DIRECTORY_VIDEOS);
    case 11: {
      std::error_code ec;
      // The directory of the running executable, read from the /proc/self/exe link; if the link
      // cannot be read, the result is nullopt.
      auto exe = fs::read_symlink("/proc/self/exe", ec);
      if (ec) return std::nullopt;
      return exe.parent_path();
    }
    case 12: return fs::path(g_get_tmp_dir());
    case 13: return under(config, app);
    case 14:
    case 15: return under(data, app);
    case 16: return under(cache, app);
    case 17: return under(data, app / "logs");
    case 18: return special(G_USER_DIRECTORY_DESKTOP);
    case 19: return home / ".local" / "bin";
    case 20: return under(data, "fonts");
    case 21: return home;
    case 22: {
      const char* r = g_get_user_runtime_dir();
      return r ? std::optional<fs::path>(r) : std::nullopt;
    }
    case 23: return special(G_USER_DIRECTORY_TEMPLATES);
    default: return std::nullopt;
  }
}

// A missing or non-array "paths" gives an empty list, and non-string entries are skipped.
std::vector<std::string> path_list(const Json& args) {
  std::vector<std::string> out;
  if (args.is_object() && args.contains("paths") && args["paths"].is_array())
    for (const auto& p : args["paths"])
      if (p.is_string()) out.push_back(p.get<std::string>());
  return out;
}

// An empty input becomes ".", and a trailing slash is dropped except on the root. For example,
// "a/b/../c/" normalises lexically to "a/c/" and then to "a/c", while "/" stays "/".
std::string normalise(const std::string& p) {
  if (p.empty()) return ".";
  std::string out = fs::path(p).lexically_normal().string();
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

InvokeResult path_command(PluginContext& ctx, std::string_view c, const Json& args) {
  const std::string path = text_arg(args, "path");
  if (c == "resolve_directory") {
    // A missing or non-integer "directory" leaves id 0, which no base directory matches.
    int id = 0;
    if (args.is_object() && args.contains("directory") && args["directory"].is_number_integer())
      id = args["directory"].get<int>();
    auto base = base_directory(ctx, id);
    if (!base) return fail("path", c, "unknown base directory");
    fs::path out = *base;
    // An absolute "path" replaces the base, as operator/= does. For example, base
    // "/home/u/.config" with "x/../y.json" gives "/home/u/.config/y.json".
    if (!path.empty()) out /= path;
    return InvokeResult::success(normalise(out.string()));
  }
  if (c == "resolve") {
    std::error_code ec;
    // If the working directory cannot be read, the error is ignored and joining starts from an
    // empty path.
    fs::path out = fs::current_path(ec);
    for (const auto& p : path_list(args)) out /= p;  // an absolute piece restarts the path
    return InvokeResult::success(normalise(out.string()));
  }
  if (c == "normalize") return InvokeResult::success(normalise(path));
  if (c == "join") {
    fs::path out;
    // With no pieces, the empty path normalises to ".".
    for (const auto& p : path_list(args)) out /= p;
    return InvokeResult::success(normalise(out.string()));
  }
  if (c == "dirname") {
    // The parent is returned without normalising. "file.txt" has no parent and so fails, while "/"
    // is its own parent.
    fs::path parent = fs::path(path).parent_path();
    if (parent.empty()) return fail("path", c, "path has no parent");
    return InvokeResult::success(parent.string());
  }
  if (c == "extname") {
    // The extension keeps its dot, which substr(1) removes: "a/b.tar.gz" gives "gz". A dot file
    // such as ".bashrc" has no extension and fails.
    const std::string ext = fs::path(path).extension().string();
    if (ext.empty()) return fail("path", c, "path has no extension");
    return InvokeResult::success(ext.substr(1));
  }
  if (c == "basename") {
    std::string base = fs::path(path).filename().string();
    const std::string ext = text_arg(args, "ext");
    // The suffix is cut only if at least one character is left: "x.js" with ext ".js" gives "x",
    // and with ext "x.js" it stays "x.js". A path ending in "/" has an empty file name and fails.
    if (!ext.empty() && base.size() > ext.size() && base.ends_with(ext)) base.resize(base.size() - ext.size());
    if (base.empty()) return fail("path", c, "path has no file name");
    return InvokeResult::success(base);
  }
  if (c == "is_absolute") return InvokeResult::success(fs::path(path).is_absolute());
  return fail("path", c, "no such command");
}

// ---- event ----

InvokeResult event_command(PluginContext& ctx, std::string_view c, const Json& args) {
  const std::string event = text_arg(args, "event");
  if (c == "listen") {
    // The handler must be an unsigned integer. Its id serves as the listener id that is returned
    // to the page.
    if (event.empty() || !args.contains("handler") || !args["handler"].is_number_unsigned())
      return fail("event", c, "an event name and a handler are needed");
    const uint64_t id = args["handler"].get<uint64_t>();
    // Listeners belong to the calling window and are keyed by event name. They are kept in a set,
    // so registering the same handler twice stores it once.
    ctx.caller->listeners[event].insert(id);
    return InvokeResult::success(id);
  }
  if (c == "unlisten") {
    // Unlisten always succeeds, even when the event or id is unknown.
    if (args.contains("eventId") && args["eventId"].is_number_unsigned()) {
      auto it = ctx.caller->listeners.find(event);
      if (it != ctx.caller->listeners.end()) it->second.erase(args["eventId"].get<uint64_t>());
    }
    return InvokeResult::success(nullptr);
  }
  if (c == "emit" || c == "emit_to") {
    if (event.empty()) return fail("event", c, "an event name is needed");
    std::string target;
    if (c == "emit_to") {
      // The target may be a label text or an object with a "label"; an empty target means every
      // window.
      if (args.contains("target") && args["target"].is_string()) target = args["target"].get<std::string>();
      else if (args.contains("target") && args["target"].is_object()) target = text_arg(args["target"], "label");
    }
    // A missing payload is sent as null.
    const Json payload = args.contains("payload") ? args["payload"] : Json(nullptr);
    for (auto& w : ctx.windows) {
      if (!target.empty() && w->label() != target) continue;
      auto it = w->listeners.find(event);
      if (it == w->listeners.end()) continue;
      // Each listener id gets its own evaluated script. For example, a window with handlers 3 and
      // 7 for "ready" receives dispatch(3, ...) and dispatch(7, ...), each event object carrying
      // its own id. The script first checks that window.__pellitonCallbacks exists.
      for (uint64_t id : it->second) {
        const Json e{{"event", event}, {"id", id}, {"payload", payload}};
        w->eval("window.__pellitonCallbacks&&window.__pellitonCallbacks.dispatch(" + std::to_string(id) + "," + json_text(e) +
                ")");
      }
    }
    return InvokeResult::success(nullptr);
  }
  return fail("event", c, "no such command");
}

// ---- webview ----

InvokeResult webview_command(PluginContext& ctx, std::string_view c, const Json& args) {
  if (c == "get_all_webviews") {
    Json list = Json::array();
    // Each window holds one web view, so the webview label and the window label are the same.
    for (auto& w : ctx.windows) list.push_back({{"label", w->label()}, {"windowLabel", w->label()}});
    return InvokeResult::success(list);
  }
  auto w = target_window(ctx, args);
  // The view pointer is null once the window is gone, so destroyed windows fail here.
  if (!w || !w->view) return fail("webview", c, "no such webview");
  GtkWidget* v = GTK_WIDGET(w->view);
  const int scale = gtk_widget_get_scale_factor(v);
  GtkAllocation a{};
  // The allocation is the widget's place relative to its parent, in logical pixels; it is scaled
  // to device pixels below.
  gtk_widget_get_allocation(v, &a);
  if (c == "webview_position") return InvokeResult::success(point(a.x * scale, a.y * scale));
  if (c == "webview_size") return InvokeResult::success(size(a.width * scale, a.height * scale));
  if (c == "internal_toggle_devtools") {
    WebKitSettings* s = webkit_web_view_get_settings(w->view);
    // Developer extras are enabled before the toggle. An inspector that has its own web view is
    // treated as open and is closed; otherwise it is shown.
    webkit_settings_set_enable_developer_extras(s, TRUE);
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(w->view);
    if (webkit_web_inspector_get_web_view(inspector)) webkit_web_inspector_close(inspector);
    else webkit_web_inspector_show(inspector);
    return InvokeResult::success(nullptr);
  }
  return fail("webview", c, "no such command");
}

// ---- window ----

InvokeResult window_command(PluginContext& ctx, std::string_view c, const Json& args) {
  if (c == "get_all_windows") {
    Json list = Json::array();
    for (auto& w : ctx.windows) list.push_back(w->label());
    return InvokeResult::success(list);
  }
  // These fail before any window lookup, whatever the arguments.
  if (c == "activity_name" || c == "scene_identifier")
    return fail("window", c, "not available on this desktop (a mobile platform's identifier)");
  auto w = target_window(ctx, args);
  if (!w || !w->window) return fail("window", c, "no such window");
  GtkWindow* gw = w->window;
  GtkWidget* widget = GTK_WIDGET(gw);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  // A window with no GdkWindow has an empty state, so the state queries answer false and the
  // positions and frame sizes below stay 0.
  const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
  const int scale = gtk_widget_get_scale_factor(widget);
  GdkDisplay* display = gtk_widget_get_display(widget);

  if (c == "scale_factor") return InvokeResult::success(scale);
  // A window with no title answers "".
  if (c == "title") return InvokeResult::success(gtk_window_get_title(gw) ? gtk_window_get_title(gw) : "");
  if (c == "inner_position") {
    int x = 0, y = 0;
    // The origin is where the client area sits on screen, while the frame extents used for the
    // outer values include the decorations.
    if (gdk) gdk_window_get_origin(gdk, &x, &y);
    return InvokeResult::success(point(x * scale, y * scale));
  }
  if (c == "outer_position") {
    GdkRectangle r{};
    if (gdk) gdk_window_get_frame_extents(gdk, &r);
    return InvokeResult::success(point(r.x * scale, r.y * scale));
  }
  if (c == "inner_size") {
    int width = 0, height = 0;
    gtk_window_get_size(gw, &width, &height);
    return InvokeResult::success(size(width * scale, height * scale));
  }
  if (c == "outer_size") {
    GdkRectangle r{};
    if (gdk) gdk_window_get_frame_extents(gdk, &r);
    return InvokeResult::success(size(r.width * scale, r.height * scale));
  }
  if (c == "is_fullscreen") return InvokeResult::success((state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  if (c == "is_minimized") return InvokeResult::success((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
  if (c == "is_maximized") return InvokeResult::success(gtk_window_is_maximized(gw) != FALSE);
  if (c == "is_focused") return InvokeResult::success(gtk_window_has_toplevel_focus(gw) != FALSE);
  if (c == "is_decorated") return InvokeResult::success(gtk_window_get_decorated(gw) != FALSE);
  // Maximizable is answered by resizability, which matches internal_toggle_maximize, since it acts
  // only on resizable windows.
  if (c == "is_resizable" || c == "is_maximizable")
    return InvokeResult::success(gtk_window_get_resizable(gw) != FALSE);
  if (c == "is_minimizable") return InvokeResult::success(true);
  if (c == "is_closable") return InvokeResult::success(gtk_window_get_deletable(gw) != FALSE);
  if (c == "is_visible") return InvokeResult::success(gtk_widget_get_visible(widget) != FALSE);
  if (c == "is_enabled") return InvokeResult::success(gtk_widget_get_sensitive(widget) != FALSE);
  if (c == "is_always_on_top") return InvokeResult::success((state & GDK_WINDOW_STATE_ABOVE) != 0);
  if (c == "current_monitor")
    return InvokeResult::success(gdk ? monitor_json(gdk_display_get_monitor_at_window(display, gdk)) : Json(nullptr));
  if (c == "primary_monitor") return InvokeResult::success(monitor_json(gdk_display_get_primary_monitor(display)));
  if (c == "available_monitors") {
    Json list = Json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
      list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    return InvokeResult::success(list);
  }
  if (c == "monitor_from_point") {
    double x = 0, y = 0;
    if (args.is_object() && args.contains("x") && args["x"].is_number()) x = args["x"].get<double>();
    if (args.is_object() && args.contains("y") && args["y"].is_number()) y = args["y"].get<double>();
    // The page passes device pixels, which are divided by the scale to get GDK's logical
    // coordinates; for example, (3000, 800) at scale 2 is looked up at (1500, 400).
    return InvokeResult::success(monitor_json(
        gdk_display_get_monitor_at_point(display, static_cast<int>(x / scale), static_cast<int>(y / scale))));
  }
  if (c == "cursor_position") {
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    int x = 0, y = 0;
    // With no default seat or pointer, the position stays (0, 0).
    if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
    return InvokeResult::success(point(x * scale, y * scale));
  }
  if (c == "theme") {
    gboolean dark = FALSE;
    gchar* theme = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &theme,
                 nullptr);
    // The theme counts as dark when the prefer-dark setting is on or the theme name ends in
    // "-dark", as "Adwaita-dark" does. g_object_get hands back a copy of the name, which is freed
    // here.
    if (theme && g_str_has_suffix(theme, "-dark")) dark = TRUE;
    g_free(theme);
    return InvokeResult::success(dark ? "dark" : "light");
  }
  if (c == "internal_toggle_maximize") {
    if (gtk_window_get_resizable(gw)) {
      if (gtk_window_is_maximized(gw)) gtk_window_unmaximize(gw);
      else gtk_window_maximize(gw);
    }
    return InvokeResult::success(nullptr);
  }
  return fail("window", c, "no such command");
}

}  // namespace

InvokeResult serve_plugin_command(PluginContext& ctx, std::string_view plugin, std::string_view command,
                                  const Json& args) {
  if (plugin == "app") return app_command(ctx, command);
  if (plugin == "path") return path_command(ctx, command, args);
  if (plugin == "event") return event_command(ctx, command, args);
  if (plugin == "webview") return webview_command(ctx, command, args);
  if (plugin == "window") return window_command(ctx, command, args);
  // These plugins fail with their name in the reason; for example, plugin "tray" with command
  // "new" gives "tray.new: not available in this desktop shell (no tray support)".
  if (plugin == "tray" || plugin == "menu" || plugin == "image" || plugin == "resources")
    return fail(plugin, command, "not available in this desktop shell (no " + std::string(plugin) + " support)");
  return fail(plugin, command, "no such plugin");
}

}  // namespace pelliton::gtk
