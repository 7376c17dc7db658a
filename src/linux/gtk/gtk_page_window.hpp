#pragma once
// A window of the GTK shell: a GtkWindow holding one WebKitWebView. The handle outlives the
// GTK objects; once the window is destroyed, scripts handed to it are dropped.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "platform/page_window.hpp"

namespace pelliton::gtk {

class GtkPageWindow : public PageWindow, public std::enable_shared_from_this<GtkPageWindow> {
 public:
  explicit GtkPageWindow(std::string label) : label_(std::move(label)) {}

  const std::string& label() const override { return label_; }
  // Any thread: evaluated in the page on the main thread, in the order of hand-over.
  void eval(std::string script) override;

  // Main thread only. Null once the window is gone.
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  // Event plugin: the page's listeners, event name to handler ids.
  std::map<std::string, std::set<uint64_t>> listeners;

 private:
  std::string label_;
};

}  // namespace pelliton::gtk
