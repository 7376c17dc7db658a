// The shell benchmarks' peer: a minimal WebKitGTK program that shows the same page from
// the same embedded bundle in a window of the same size, and answers the `vytile` scheme
// from memory with one fixed tile (the same scheme, so the page's own policy admits it). It prints "loaded" when the page has finished loading,
// then runs the script given on its standard input (one line) in the page and prints what
// the script's promise gives, and ends when its standard input closes.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "manifest/asset_bundle.hpp"

namespace {

WebKitWebView* g_view = nullptr;
std::string g_tile;

void finish(WebKitURISchemeRequest* req, int status, const std::string& body, const char* type, bool tile) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(resp, type);
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Content-Type", type);
  if (tile) {
    soup_message_headers_append(h, "Access-Control-Allow-Origin", "*");
    soup_message_headers_append(h, "Cache-Control", "max-age=31536000");
  }
  webkit_uri_scheme_response_set_http_headers(resp, h);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_app(WebKitURISchemeRequest* req, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(req);
  auto bytes = pelliton::embedded_asset_bundle().lookup(path ? path : "");
  if (!bytes) return finish(req, 404, "", "text/plain", false);
  const std::string p = path;
  const char* type = p.ends_with(".html") ? "text/html; charset=utf-8"
                     : p.ends_with(".js") ? "text/javascript; charset=utf-8"
                     : p.ends_with(".css") ? "text/css; charset=utf-8"
                     : p.ends_with(".png") ? "image/png"
                                           : "application/octet-stream";
  finish(req, 200, std::string(bytes->begin(), bytes->end()), type, false);
}

// Answered later from the main loop, as an asynchronous handler would.
void on_tile(WebKitURISchemeRequest* req, gpointer) {
  g_object_ref(req);
  g_idle_add(
      [](gpointer r) -> gboolean {
        auto* request = static_cast<WebKitURISchemeRequest*>(r);
        finish(request, 200, g_tile, "image/png", true);
        g_object_unref(request);
        return G_SOURCE_REMOVE;
      },
      req);
}

gboolean on_stdin(GIOChannel* ch, GIOCondition, gpointer) {
  gchar* line = nullptr;
  gsize len = 0;
  if (g_io_channel_read_line(ch, &line, &len, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  webkit_web_view_call_async_javascript_function(
      g_view, line, -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* o, GAsyncResult* res, gpointer) {
        GError* e = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(o), res, &e);
        if (!v) {
          std::printf("error %s\n", e ? e->message : "?");
          if (e) g_error_free(e);
        } else {
          char* s = jsc_value_to_string(v);
          std::printf("result %s\n", s);
          g_free(s);
          g_object_unref(v);
        }
        std::fflush(stdout);
      },
      nullptr);
  g_free(line);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc > 1) {  // the tile the vytile scheme answers with
    gchar* data = nullptr;
    gsize len = 0;
    if (g_file_get_contents(argv[1], &data, &len, nullptr)) g_tile.assign(data, len);
    g_free(data);
  }
  WebKitWebContext* ctx = webkit_web_context_new();
  webkit_web_context_set_sandbox_enabled(ctx, TRUE);
  webkit_web_context_register_uri_scheme(ctx, "app", on_app, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(ctx, "vytile", on_tile, nullptr, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
  for (const char* s : {"app", "vytile"}) {
    webkit_security_manager_register_uri_scheme_as_secure(sm, s);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, s);
  }
  g_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, nullptr));
  g_signal_connect(g_view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer) {
                     if (ev != WEBKIT_LOAD_FINISHED) return;
                     std::printf("loaded\n");
                     std::fflush(stdout);
                   }),
                   nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(g_view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(g_view, "app://localhost/index.html");
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_stdin, nullptr);
  gtk_main();
  return 0;
}
