#include "linux/gtk/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/random.h>
#include <webkit2/webkit2.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "app/startup.hpp"
#include "app/state_registry.hpp"
#include "linux/gtk/gtk_main_thread.hpp"
#include "linux/gtk/gtk_manifest_view.hpp"
#include "linux/gtk/gtk_page_window.hpp"
#include "linux/gtk/gtk_plugins.hpp"
#include "linux/xdg_dirs.hpp"

#ifndef PELLITON_AUTOMATION
#define PELLITON_AUTOMATION 0
#endif

namespace pelliton::gtk {

void GtkPageWindow::eval(std::string script) {
  post_to_main([self = shared_from_this(), script = std::move(script)] {
    if (!self->view) return;
    webkit_web_view_evaluate_javascript(self->view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
}

namespace {

// Runs first in every document of a window's main frame, before the initialisation script
// replaces window.webkit: it captures the native `ipc` handler and offers the invoke
// function. Every message carries the token, which only this script knows, so the shell can
// tell its own calls from a direct postMessage of a frame inside the page.
constexpr const char* kInvokeScript = R"JS((function () {
  'use strict';
  if (window.__pellitonInvoke || location.protocol !== 'app:' || location.host !== 'localhost') return;
  const mh = window.webkit && window.webkit.messageHandlers;
  const handler = mh && mh.ipc;
  if (!handler) return;
  const post = handler.postMessage;
  const apply = Reflect.apply;
  const token = __TOKEN__;
  const callbacks = new Map();
  let next = 1;
  const define = (name, value) => Object.defineProperty(window, name, {
    value: value, enumerable: false, configurable: false, writable: false,
  });
  define('__pellitonInvoke', function (cmd, args) {
    try {
      return apply(post, handler, [{ token: token, cmd: String(cmd), args: args === undefined ? {} : args }]);
    } catch (e) {
      return Promise.reject(e);
    }
  });
  // Event listeners of the event plugin: the page registers a function, the shell calls it
  // back by number.
  define('__pellitonCallbacks', Object.freeze({
    add: function (fn) { const id = next++; callbacks.set(id, fn); return id; },
    remove: function (id) { callbacks.delete(id); },
    dispatch: function (id, payload) { const fn = callbacks.get(id); if (fn) fn(payload); },
  }));
})();
)JS";

std::string random_token() {
  std::array<uint8_t, 16> bytes{};
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "random");
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string content_type_for(std::string_view path) {
  const auto dot = path.rfind('.');
  const std::string ext = dot == std::string_view::npos ? "" : lower(std::string(path.substr(dot + 1)));
  static const std::pair<const char*, const char*> table[] = {
      {"html", "text/html; charset=utf-8"},  {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"}, {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},    {"json", "application/json"},
      {"png", "image/png"},                  {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},                {"gif", "image/gif"},
      {"svg", "image/svg+xml"},              {"webp", "image/webp"},
      {"ico", "image/x-icon"},               {"woff", "font/woff"},
      {"woff2", "font/woff2"},               {"ttf", "font/ttf"},
      {"wasm", "application/wasm"},          {"txt", "text/plain; charset=utf-8"},
      {"md", "text/markdown; charset=utf-8"}, {"sh", "text/plain; charset=utf-8"},
      {"webmanifest", "application/manifest+json"}, {"xml", "application/xml"},
      {"pdf", "application/pdf"},
  };
  for (const auto& [e, type] : table)
    if (ext == e) return type;
  return "application/octet-stream";
}

// Finishes a scheme request with a full HTTP response; the body (a std::string or a byte
// vector) is handed over without a copy.
template <typename Body>
void finish_request(WebKitURISchemeRequest* req, int status,
                    const std::vector<std::pair<std::string, std::string>>& headers, Body body,
                    const std::string& content_type) {
  const auto size = static_cast<gint64>(body.size());
  auto* owned = new Body(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<Body*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), nullptr);
  if (!content_type.empty()) webkit_uri_scheme_response_set_content_type(resp, content_type.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // fetch() only sees the content type when it is in the header list too.
  bool has_type = false;
  for (const auto& [name, value] : headers) {
    soup_message_headers_append(h, name.c_str(), value.c_str());
    if (g_ascii_strcasecmp(name.c_str(), "content-type") == 0) has_type = true;
  }
  if (!has_type && !content_type.empty()) soup_message_headers_append(h, "Content-Type", content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, h);  // takes h
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void finish_not_found(WebKitURISchemeRequest* req) {
  finish_request(req, 404, {}, std::string(), "text/plain; charset=utf-8");
}

// One `vytile` request. The request object is referenced until the answer has been handed
// to WebKit, on the main thread; WebKit ignores an answer for a request it has cancelled in
// the meantime. The web view is only watched weakly: once it is gone nothing is finished.
class GtkTileResponder {
 public:
  explicit GtkTileResponder(WebKitURISchemeRequest* req)
      : req_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(req))), view_(new GWeakRef) {
    g_weak_ref_init(view_, webkit_uri_scheme_request_get_web_view(req));
  }
  GtkTileResponder(const GtkTileResponder&) = delete;
  GtkTileResponder& operator=(const GtkTileResponder&) = delete;
  ~GtkTileResponder() {
    if (!answered_.exchange(true)) hand_over(std::nullopt);
  }

  // Any thread; the first answer counts.
  void respond(SchemeResponse response) {
    if (answered_.exchange(true)) return;
    hand_over(std::move(response));
  }

 private:
  // Runs once: the request and the weak ref move into the job on the main thread.
  void hand_over(std::optional<SchemeResponse> response) {
    post_to_main([req = req_, view = view_, response = std::move(response)]() mutable {
      GObject* alive = static_cast<GObject*>(g_weak_ref_get(view));
      g_weak_ref_clear(view);
      delete view;
      if (alive) {
        if (response) {
          std::string type;
          for (const auto& [name, value] : response->headers)
            if (g_ascii_strcasecmp(name.c_str(), "content-type") == 0) type = value;
          finish_request(req, response->status, response->headers, std::move(response->body), type);
        } else {
          GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the tile could not be served");
          webkit_uri_scheme_request_finish_error(req, e);
          g_error_free(e);
        }
        g_object_unref(alive);
      }
      g_object_unref(req);
    });
  }

  WebKitURISchemeRequest* req_;
  GWeakRef* view_;
  std::atomic<bool> answered_{false};
};

bool is_page_uri(const char* uri) {
  if (!uri) return false;
  GUri* u = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!u) return false;
  const bool ok = g_strcmp0(g_uri_get_scheme(u), "app") == 0 && g_strcmp0(g_uri_get_host(u), "localhost") == 0 &&
                  g_uri_get_port(u) == -1;
  g_uri_unref(u);
  return ok;
}

bool is_web_link(const char* uri) {
  if (!uri) return false;
  const char* scheme = g_uri_peek_scheme(uri);  // interned, lower-case; not ours to free
  return scheme && (!strcmp(scheme, "http") || !strcmp(scheme, "https"));
}


std::string origin_of(const char* uri) {
  if (!uri) return {};
  GUri* u = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!u) return {};
  std::string out = std::string(g_uri_get_scheme(u) ? g_uri_get_scheme(u) : "") + "://" +
                    (g_uri_get_host(u) ? g_uri_get_host(u) : "");
  if (g_uri_get_port(u) != -1) out += ":" + std::to_string(g_uri_get_port(u));
  g_uri_unref(u);
  return out;
}

// A JS property of a script message as JSON text; nothing when it is undefined.
std::optional<std::string> property_json(JSCValue* object, const char* name) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::optional<std::string> out;
  if (v && !jsc_value_is_undefined(v)) {
    if (char* text = jsc_value_to_json(v, 0)) {
      out = text;
      g_free(text);
    }
  }
  if (v) g_object_unref(v);
  return out;
}

std::optional<std::string> property_string(JSCValue* object, const char* name) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::optional<std::string> out;
  if (v && jsc_value_is_string(v)) {
    char* text = jsc_value_to_string(v);
    out = text ? text : "";
    g_free(text);
  }
  if (v) g_object_unref(v);
  return out;
}

#if PELLITON_AUTOMATION
// Test builds, for the shell benchmarks (PELLITON_BENCH=1): "loaded" on standard output when
// the page has finished loading; then each line of standard input is run in the page as the
// body of an async function and "result <value>" printed; the program ends with its input.
void bench_hooks(WebKitWebView* view) {
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer) {
                     if (ev != WEBKIT_LOAD_FINISHED) return;
                     std::printf("loaded\n");
                     std::fflush(stdout);
                   }),
                   nullptr);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(
      in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP),
      +[](GIOChannel* ch, GIOCondition, gpointer v) -> gboolean {
        gchar* line = nullptr;
        if (g_io_channel_read_line(ch, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        }
        webkit_web_view_call_async_javascript_function(
            WEBKIT_WEB_VIEW(v), line, -1, nullptr, nullptr, nullptr, nullptr,
            +[](GObject* o, GAsyncResult* res, gpointer) {
              GError* e = nullptr;
              JSCValue* r = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(o), res, &e);
              if (!r) {
                std::printf("error %s\n", e ? e->message : "?");
                if (e) g_error_free(e);
              } else {
                char* text = jsc_value_to_string(r);
                std::printf("result %s\n", text);
                g_free(text);
                g_object_unref(r);
              }
              std::fflush(stdout);
            },
            nullptr);
        g_free(line);
        return G_SOURCE_CONTINUE;
      },
      view);
}
#endif

// The web context, with what pages store (saved passphrases among it) and the web view's
// caches kept under the program's own identifier in owner-only directories. Left to
// itself, WebKit would use $XDG_DATA_HOME/<program name> with modes open to others, and a
// relative $XDG_DATA_HOME as it stands.
WebKitWebContext* new_web_context(const std::string& identifier) {
  const auto dirs = web_view_dirs(identifier);
  if (!dirs) {
    // No home to keep anything in (start-up stops for the same reason before any window).
    WebKitWebsiteDataManager* m = webkit_website_data_manager_new_ephemeral();
    WebKitWebContext* c = webkit_web_context_new_with_website_data_manager(m);
    g_object_unref(m);
    return c;
  }
  // Where earlier versions let WebKit keep the page's storage (named after the program
  // file): moved once, so that the page keeps its settings.
  std::error_code ec;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec).filename();
  if (const auto data_home = xdg_home(XdgHome::Data); data_home && !ec && !program.empty())
    (void)adopt_dir(*data_home / program, dirs->data);
  // A directory that can't be made private is left to WebKit to create; it still stays
  // under the program's own name.
  (void)make_private_dir(dirs->data);
  (void)make_private_dir(dirs->cache);
  WebKitWebsiteDataManager* m = webkit_website_data_manager_new(
      "base-data-directory", dirs->data.c_str(), "base-cache-directory", dirs->cache.c_str(), nullptr);
  WebKitWebContext* c = webkit_web_context_new_with_website_data_manager(m);
  g_object_unref(m);
  return c;
}

class GtkApp;

// What a window's signal handlers need; lives as long as the process (see on_destroy).
struct WindowLink {
  GtkApp* app;
  std::shared_ptr<GtkPageWindow> window;
};

struct Handlers {
  bool dialog_plugin = false;
  std::vector<std::pair<std::string, AsyncSchemeHandler>> schemes;
  InvokeHandler invoke;
  SetupHook setup;
};

class GtkApp final : public ShellApp, public ShellRunner {
 public:
  GtkApp(ManifestView manifest, Handlers handlers)
      : manifest_(std::move(manifest)), handlers_(std::move(handlers)), token_(random_token()) {}

  Status init();

  // ShellApp
  Result<std::filesystem::path> app_data_dir() override;
  StateRegistry& state() override { return state_; }
  Result<WindowHandle> create_window(WindowSettings settings) override;
  Runtime& runtime() override;
  bool save_dialog(SaveDialogSettings settings, SaveDialogDone done) override;

  // ShellRunner
  int run() override;

 private:
  static void on_page_request(WebKitURISchemeRequest* req, gpointer self);
  static void on_scheme_request(WebKitURISchemeRequest* req, gpointer handler);
  static gboolean on_ipc(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                         gpointer link);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer link);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer link);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
  static void on_destroy(GtkWidget*, gpointer link);

  void serve_page(WebKitURISchemeRequest* req);
  void invoke(WindowLink& link, JSCValue* message, WebKitScriptMessageReply* reply);
  void open_in_browser(GtkPageWindow& window, const char* uri);

  struct SchemeSlot {
    GtkApp* app;
    AsyncSchemeHandler handler;
  };

  ManifestView manifest_;
  Handlers handlers_;
  std::string token_;
  StateRegistry state_;
  std::once_flag runtime_once_;
  std::unique_ptr<Runtime> runtime_;
  WebKitWebContext* context_ = nullptr;
  std::vector<std::unique_ptr<SchemeSlot>> scheme_slots_;
  std::vector<std::shared_ptr<GtkPageWindow>> windows_;
  bool automation_ = false;
};

Status GtkApp::init() {
  mark_main_thread();
  if (!gtk_init_check(nullptr, nullptr)) return Error{"cannot open the display"};
  if (manifest_.icon) {
    const auto& icon = *manifest_.icon;
    if (icon.width && icon.height && icon.pixels.size() >= size_t{icon.width} * icon.height * 4) {
      GBytes* bytes = g_bytes_new(icon.pixels.data(), icon.pixels.size());
      GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
      gtk_window_set_default_icon(pb);
      g_object_unref(pb);
      g_bytes_unref(bytes);
    }
  }
  context_ = new_web_context(manifest_.identifier);
  // The web processes run inside bubblewrap where the system has it.
  webkit_web_context_set_sandbox_enabled(context_, TRUE);
  webkit_web_context_register_uri_scheme(context_, "app", on_page_request, this, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(context_);
  // The page is a secure context, and fetch() may read across the schemes (with CORS).
  webkit_security_manager_register_uri_scheme_as_secure(sm, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, "app");
  for (auto& [scheme, handler] : handlers_.schemes) {
    auto& slot = scheme_slots_.emplace_back(std::make_unique<SchemeSlot>(SchemeSlot{this, handler}));
    webkit_web_context_register_uri_scheme(context_, scheme.c_str(), on_scheme_request, slot.get(), nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(sm, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, scheme.c_str());
  }
#if PELLITON_AUTOMATION
  // Test builds only: WebKitWebDriver starts the program with PELLITON_AUTOMATION=1 and
  // drives the window `main`.
  if (const char* a = g_getenv("PELLITON_AUTOMATION"); a && !strcmp(a, "1")) automation_ = true;
  if (automation_) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                       auto* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, static_cast<GtkApp*>(self)->manifest_.name.c_str());
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer s) -> WebKitWebView* {
                                          for (auto& w : static_cast<GtkApp*>(s)->windows_)
                                            if (w->view) return w->view;
                                          return nullptr;
                                        }),
                                        self);
                     }),
                     this);
  }
#endif
  return Done{};
}

Result<std::filesystem::path> GtkApp::app_data_dir() {
  const auto base = xdg_home(XdgHome::Data);
  if (!base) return Error{"no home directory: neither XDG_DATA_HOME nor HOME is an absolute path"};
  return *base / manifest_.identifier;
}

Runtime& GtkApp::runtime() {
  std::call_once(runtime_once_, [this] { runtime_ = std::make_unique<Runtime>(); });
  return *runtime_;
}

Result<WindowHandle> GtkApp::create_window(WindowSettings s) {
  auto win = std::make_shared<GtkPageWindow>(s.label);
  auto* link = new WindowLink{this, win};

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // Both scripts run in the main frame only, and only in the bundle's own documents: the
  // secret in the initialisation script never reaches another page.
  const std::array<const char*, 2> allow = {"app://localhost/*", nullptr};
  std::string invoke_script = kInvokeScript;
  invoke_script.replace(invoke_script.find("__TOKEN__"), 9, json_string_value(token_));
  for (const std::string* text : {&invoke_script, &s.initialization_script}) {
    if (text->empty()) continue;
    WebKitUserScript* us = webkit_user_script_new(text->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow.data(), nullptr);
    webkit_user_content_manager_add_script(ucm, us);
    webkit_user_script_unref(us);
  }
  g_signal_connect(ucm, "script-message-with-reply-received::ipc", G_CALLBACK(on_ipc), link);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "ipc", nullptr);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                            ucm, "is-controlled-by-automation", static_cast<gboolean>(automation_),
                                            nullptr));
  g_object_unref(ucm);  // the view holds it
  if (!view) return Error{"cannot create the web view"};
#if PELLITON_AUTOMATION
  // Test builds: the page's console goes to standard output, for the tests' logs.
  webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view), TRUE);
#endif
#if PELLITON_AUTOMATION
  if (const char* b = g_getenv("PELLITON_BENCH"); b && !strcmp(b, "1")) bench_hooks(view);
#endif
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), link);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), link);
  g_signal_connect(view, "create", G_CALLBACK(on_create), link);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), s.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(s.inner_size.width),
                              static_cast<int>(s.inner_size.height));
  if (s.min_inner_size.width > 0 || s.min_inner_size.height > 0) {
    GdkGeometry geo{};
    geo.min_width = static_cast<int>(s.min_inner_size.width);
    geo.min_height = static_cast<int>(s.min_inner_size.height);
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geo, GDK_HINT_MIN_SIZE);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  win->window = GTK_WINDOW(window);
  win->view = view;
  // Automation closes its browsing context through the view; the window goes with it.
  g_signal_connect_swapped(view, "close", G_CALLBACK(gtk_widget_destroy), window);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), link);
  windows_.push_back(win);

  gtk_widget_show_all(window);
  const std::string uri = std::string(page_origin) + "/" + s.page;
  webkit_web_view_load_uri(view, uri.c_str());
  return WindowHandle(win);
}

void GtkApp::on_destroy(GtkWidget*, gpointer data) {
  auto* link = static_cast<WindowLink*>(data);
  auto& w = link->window;
  w->window = nullptr;
  w->view = nullptr;
  w->listeners.clear();
  auto& list = link->app->windows_;
  std::erase(list, w);
  // The link stays (a few bytes per window for the program's life): WebKit may still
  // deliver a queued script message for the dying view.
  if (list.empty()) gtk_main_quit();
}

void GtkApp::on_page_request(WebKitURISchemeRequest* req, gpointer self) {
  try {
    static_cast<GtkApp*>(self)->serve_page(req);
  } catch (...) {
    finish_not_found(req);
  }
}

void GtkApp::serve_page(WebKitURISchemeRequest* req) {
  if (!is_page_uri(webkit_uri_scheme_request_get_uri(req)) || !manifest_.asset) return finish_not_found(req);
  const char* raw = webkit_uri_scheme_request_get_path(req);
  char* decoded = g_uri_unescape_string(raw ? raw : "", nullptr);
  std::string path = decoded ? decoded : "";
  g_free(decoded);
  if (path.empty() || path == "/") path = "/index.html";
  auto bytes = manifest_.asset(path);
  if (!bytes) return finish_not_found(req);
  const std::string type = content_type_for(path);
  finish_request(req, 200, {}, std::move(*bytes), type);
}

void GtkApp::on_scheme_request(WebKitURISchemeRequest* req, gpointer data) {
  auto* slot = static_cast<SchemeSlot*>(data);
  // Shared by the copies of the responder function; the last one to go fails a request
  // that was never answered.
  auto responder = std::make_shared<GtkTileResponder>(req);
  const char* path = webkit_uri_scheme_request_get_path(req);
  try {
    slot->handler(*slot->app, path ? path : "", [responder](SchemeResponse r) { responder->respond(std::move(r)); });
  } catch (...) {
    // Nothing crosses into WebKit; the responder, once dropped, fails the request.
  }
}

gboolean GtkApp::on_ipc(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                        gpointer data) {
  auto* link = static_cast<WindowLink*>(data);
  try {
    link->app->invoke(*link, value, reply);
  } catch (const std::exception& e) {
    webkit_script_message_reply_return_error_message(reply, (std::string("invocation failed: ") + e.what()).c_str());
  } catch (...) {
    webkit_script_message_reply_return_error_message(reply, "invocation failed");
  }
  return TRUE;
}

void GtkApp::invoke(WindowLink& link, JSCValue* message, WebKitScriptMessageReply* reply) {
  auto refuse = [reply](const std::string& text) {
    webkit_script_message_reply_return_error_message(reply, text.c_str());
  };
  const auto& window = link.window;
  if (!window->view || !jsc_value_is_object(message)) return refuse("invocation refused: no such window");
  const auto cmd = property_string(message, "cmd");
  if (!cmd) return refuse("invalid invocation: no command name");
  const auto token = property_string(message, "token");
  // Only the shell's own script, which runs in the main frame of the bundle's documents,
  // knows the token; a frame inside the page posting to `ipc` directly does not.
  InvocationSource source;
  source.window = window;
  source.main_frame = token && *token == token_;
  source.origin = source.main_frame ? origin_of(webkit_web_view_get_uri(window->view)) : std::string();
  const bool own_page = source.main_frame && source.origin == page_origin;

  constexpr std::string_view prefix = "plugin:";
  if (cmd->starts_with(prefix)) {
    const std::string_view rest = std::string_view(*cmd).substr(prefix.size());
    const auto bar = rest.find('|');
    if (bar == std::string_view::npos) return refuse("command " + *cmd + " not found");
    const std::string_view plugin = rest.substr(0, bar), command = rest.substr(bar + 1);
    if (!own_page || !manifest_.allowed || !manifest_.allowed(plugin, command, window->label(), true))
      return refuse(std::string(plugin) + "." + std::string(command) + " not allowed on window \"" +
                    window->label() + "\"");
    const Json args = Json::parse(property_json(message, "args").value_or("{}"), nullptr, false);
    PluginContext ctx{manifest_, window, windows_};
    InvokeResult r = serve_plugin_command(ctx, plugin, command, args.is_discarded() ? Json::object() : args);
    if (!r.ok) return refuse(r.error);
    const std::string text = json_text(r.value);
    JSCValue* v = jsc_value_new_from_json(jsc_value_get_context(message), text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    return;
  }

  InvokeAnswer answer;
  if (handlers_.invoke) {
    Invocation inv{*cmd, std::move(source), property_json(message, "args").value_or("{}")};
    answer = handlers_.invoke(*this, inv);
  }
  switch (answer.kind) {
    case InvokeAnswer::Kind::Null: {
      JSCValue* v = jsc_value_new_null(jsc_value_get_context(message));
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      return;
    }
    case InvokeAnswer::Kind::Rejected: return refuse(answer.error);
    case InvokeAnswer::Kind::NotHandled: return refuse("command " + *cmd + " not found");
  }
}

void GtkApp::open_in_browser(GtkPageWindow& window, const char* uri) {
  GError* e = nullptr;
  if (!gtk_show_uri_on_window(window.window, uri, GDK_CURRENT_TIME, &e)) {
    std::fprintf(stderr, "Pelliton: cannot open %s: %s\n", uri, e ? e->message : "unknown error");
    if (e) g_error_free(e);
  }
}

gboolean GtkApp::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer data) {
  auto* link = static_cast<WindowLink*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // No second window: a web link goes to the user's browser instead.
    webkit_policy_decision_ignore(decision);
    if (is_web_link(uri) && link->window->window) link->app->open_in_browser(*link->window, uri);
    return TRUE;
  }
  if (is_page_uri(uri)) return FALSE;
  // Documents without a network origin of their own (a frame's about:blank or srcdoc, data:
  // and blob: documents) may load; should the main frame get one, on_load_changed stops it.
  const char* scheme = uri ? g_uri_peek_scheme(uri) : nullptr;
  if (scheme && (!strcmp(scheme, "about") || !strcmp(scheme, "data") || !strcmp(scheme, "blob"))) return FALSE;
  // Anything else leaves the bundle. WebKit does not say here whether the main frame or a
  // frame inside the page navigates, so both are refused; the page's own policy admits no
  // outside frames anyway. A web link the user follows opens in the browser instead.
  webkit_policy_decision_ignore(decision);
  if (is_web_link(uri) && webkit_navigation_action_get_navigation_type(nav) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
      link->window->window)
    link->app->open_in_browser(*link->window, uri);
  return TRUE;
}

void GtkApp::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  // load-changed reports the main frame only, which never leaves the bundle's origin.
  if (is_page_uri(webkit_web_view_get_uri(view))) return;
  if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_REDIRECTED) {
    webkit_web_view_stop_loading(view);
  } else if (event == WEBKIT_LOAD_COMMITTED) {
    const std::string home = std::string(page_origin) + "/index.html";
    webkit_web_view_load_uri(view, home.c_str());
  }
}

bool GtkApp::save_dialog(SaveDialogSettings settings, SaveDialogDone done) {
  if (!handlers_.dialog_plugin) return false;
  post_to_main([settings = std::move(settings), done = std::move(done)]() mutable {
    GtkWindow* transient = nullptr;
    if (auto* w = dynamic_cast<GtkPageWindow*>(settings.parent.get())) transient = w->window;
    // GTK has no default title for a save dialog (other systems show theirs): give it the
    // usual one rather than an empty title bar.
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new("Save File", transient, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, settings.suggested_name.c_str());
    for (const auto& filter : settings.filters) {
      GtkFileFilter* f = gtk_file_filter_new();
      gtk_file_filter_set_name(f, filter.name.c_str());
      for (const auto& ext : filter.extensions) {
        // GTK's patterns are case-sensitive; a bracket per letter admits .PDF and .pdf.
        std::string glob = "*.";
        for (char c : ext) {
          const char lo = static_cast<char>(g_ascii_tolower(c)), up = static_cast<char>(g_ascii_toupper(c));
          if (lo == up) glob += c;
          else glob += std::string("[") + lo + up + "]";
        }
        gtk_file_filter_add_pattern(f, glob.c_str());
      }
      gtk_file_chooser_add_filter(chooser, f);  // takes f
    }
    auto* state = new SaveDialogDone(std::move(done));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
                       std::unique_ptr<SaveDialogDone> cb(static_cast<SaveDialogDone*>(p));
                       std::optional<std::string> chosen;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
                         if (char* name = gtk_file_chooser_get_filename(fc)) {
                           chosen = name;
                           g_free(name);
                         } else if (char* uri = gtk_file_chooser_get_uri(fc)) {
                           chosen = uri;
                           g_free(uri);
                         }
                       }
                       g_object_unref(d);
                       // The file is written, and the page told, off the main thread.
                       try {
                         std::thread([cb = std::move(cb), chosen = std::move(chosen)]() mutable {
                           try {
                             (*cb)(std::move(chosen));
                           } catch (...) {
                           }
                         }).detach();
                       } catch (const std::system_error&) {
                         // No thread to be had: the save is dropped like a job the main thread can't take.
                       }
                     }),
                     state);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), transient != nullptr);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
  return true;
}

int GtkApp::run() {
  // The setup hook runs once the loop is ready, before any window exists.
  g_idle_add_full(G_PRIORITY_HIGH, [](gpointer self) -> gboolean {
    auto* app = static_cast<GtkApp*>(self);
    Status status = app->handlers_.setup ? app->handlers_.setup(*app) : Status(Done{});
    if (!status) stop_startup("Failed to setup app", status.error());
    return G_SOURCE_REMOVE;
  }, this, nullptr);
  gtk_main();
  // The program ends with its loop: no subsystem has work to do at exit, and what it keeps
  // on disk is already written. Tasks still running (the radio controller) are not wound
  // down, so the process ends here rather than in static destructors.
  std::fflush(nullptr);
  std::_Exit(0);
}

class GtkBuilder final : public ShellBuilder {
 public:
  void add_dialog_plugin() override { handlers_.dialog_plugin = true; }
  void register_async_uri_scheme(std::string scheme, AsyncSchemeHandler handler) override {
    handlers_.schemes.emplace_back(std::move(scheme), std::move(handler));
  }
  void set_invoke_handler(InvokeHandler handler) override { handlers_.invoke = std::move(handler); }
  void set_setup(SetupHook hook) override { handlers_.setup = std::move(hook); }

  GtkBuilder() = default;
  explicit GtkBuilder(ManifestView view) : view_(std::move(view)) {}

  Result<std::unique_ptr<ShellRunner>> build(std::shared_ptr<const ApplicationManifest> manifest) override {
    auto app = std::make_unique<GtkApp>(view_ ? std::move(*view_) : view_of(std::move(manifest)), std::move(handlers_));
    Status s = app->init();
    if (!s) return Error{s.error()};
    return std::unique_ptr<ShellRunner>(std::move(app));
  }

 private:
  std::optional<ManifestView> view_;
  Handlers handlers_;
};

}  // namespace

std::unique_ptr<ShellBuilder> make_shell_builder() { return std::make_unique<GtkBuilder>(); }
std::unique_ptr<ShellBuilder> make_shell_builder(ManifestView view) {
  return std::make_unique<GtkBuilder>(std::move(view));
}

}  // namespace pelliton::gtk
