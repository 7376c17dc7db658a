#pragma once
// The seam between the application's own logic (src/app) and the web-view shell that the
// platform implements (src/linux/gtk: GTK + WebKitGTK). Nothing here names a toolkit.
//
// Who calls what:
//   main        -> run_app(ShellBuilder&)                                  (app/startup.hpp)
//   run_app     -> ShellBuilder: add_dialog_plugin, register_async_uri_scheme("vytile"),
//                  set_invoke_handler, set_setup, then build(manifest) and run()
//   shell       -> SetupHook once, on the main thread, when its loop is ready, before any
//                  window exists; a returned error stops the program with
//                  "Failed to setup app: " + the error (stop_startup in app/startup.hpp)
//   shell       -> InvokeHandler on the main thread, for every page command it has not
//                  served itself (plugin commands go through the access check first)
//   shell       -> AsyncSchemeHandler on the main thread, for each `vytile` request
//   setup/bridge-> ShellApp: app_data_dir, state, create_window, runtime, save_dialog
//   app workers -> PageWindow::eval (any thread), SchemeResponder (any thread),
//                  SaveDialogDone (on the dialog's own thread)
#include "common/runtime.hpp"
#include "platform/page_window.hpp"
#include "tiles/scheme_server.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace pelliton {

struct ApplicationManifest;  // src/manifest: the compiled-in configuration and asset bundle
class StateRegistry;         // app/state_registry.hpp

// An operation's value, or the text of what went wrong.
struct Error {
  std::string text;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const std::string& error() const { return std::get<1>(v_).text; }

 private:
  std::variant<T, Error> v_;
};

struct Done {};
using Status = Result<Done>;

// The page's own origin: the shell serves the asset bundle under this scheme and host, and
// loads the window's page ("index.html") from it. Only documents of this origin, in the
// main frame of window `main`, reach the bridge.
inline constexpr std::string_view page_scheme = "app";
inline constexpr std::string_view page_host = "localhost";
inline constexpr std::string_view page_origin = "app://localhost";

// The shell's page-side invoke function. The shell's own user script defines it in every
// document of the main frame, before the initialisation script runs:
//   window.__pellitonInvoke(command, args) -> Promise
// It posts {cmd, args} through the native `ipc` message handler (with reply) and settles
// with the reply: resolved with the answer, rejected with the error text.
inline constexpr std::string_view page_invoke_function = "window.__pellitonInvoke";

struct LogicalSize {
  double width = 0;
  double height = 0;
};

struct WindowSettings {
  std::string label;                  // "main"
  std::string page;                   // a file of the asset bundle, e.g. "index.html"
  std::string title;
  LogicalSize inner_size;
  LogicalSize min_inner_size;
  std::string initialization_script;  // run at the start of every main-frame document only
  // The window icon is the manifest's default window icon, which the shell gives every
  // window it builds.
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without dots
};

struct SaveDialogSettings {
  std::string suggested_name;
  WindowHandle parent;  // the dialog is modal to this window when the shell can do that
  std::vector<FileFilter> filters;
};

// Called exactly once, with the chosen path (a local path or a file: URL) or nothing when
// the user cancelled, on a thread of the dialog's own that may block (never the main
// thread): the callback writes the file there.
using SaveDialogDone = std::function<void(std::optional<std::string> chosen)>;

// The running application, handed to setup, the invoke handler and the scheme handler.
// Unless noted, its operations are called on the main thread.
class ShellApp {
 public:
  virtual ~ShellApp() = default;

  // $XDG_DATA_HOME (else ~/.local/share) joined with the manifest's identifier.
  virtual Result<std::filesystem::path> app_data_dir() = 0;

  // Shared state by type; the registry locks itself, any thread.
  virtual StateRegistry& state() = 0;

  // Builds a window with its web view showing `settings.page` from the asset bundle.
  virtual Result<WindowHandle> create_window(WindowSettings settings) = 0;

  // The asynchronous runtime, created on first use; any thread.
  virtual Runtime& runtime() = 0;

  // The dialog plugin's save dialog. Any thread, never blocks: hands the request to the
  // main thread and returns. False when the main thread can't take it: `done` is then
  // dropped without being called.
  virtual bool save_dialog(SaveDialogSettings settings, SaveDialogDone done) = 0;
};

// Which document made a page command invocation, as the shell knows it.
struct InvocationSource {
  WindowHandle window;   // the window whose web view it came from; null when not a window's own
  bool main_frame = false;
  std::string origin;    // "scheme://host[:port]" of the invoking document
};

struct Invocation {
  std::string command;    // e.g. "bridge"
  InvocationSource source;
  std::string args_json;  // the named arguments as one JSON object, numbers as written
};

// The answer to an invocation: not handled (the shell rejects it with its own error),
// answered with null, or rejected with an error text.
struct InvokeAnswer {
  enum class Kind { NotHandled, Null, Rejected };
  Kind kind = Kind::NotHandled;
  std::string error;  // Rejected only
};

// One-shot and thread-safe: finishes the request (on the main thread, at most once, and not
// at all once the web view has cancelled it). Destroyed without having been called (a task
// that stopped), it finishes the request with an error.
using SchemeResponder = std::function<void(SchemeResponse)>;

using SetupHook = std::function<Status(ShellApp&)>;
using InvokeHandler = std::function<InvokeAnswer(ShellApp&, const Invocation&)>;
// `path` is the request URI's path, e.g. "/usat/5/10/12" for vytile://t/usat/5/10/12?x=1.
using AsyncSchemeHandler = std::function<void(ShellApp&, std::string path, SchemeResponder)>;

// The application, built and ready to run its event loop on the main thread.
class ShellRunner {
 public:
  virtual ~ShellRunner() = default;
  // Runs the event loop (setup first, once it is ready); returns the exit status when the
  // loop ends.
  virtual int run() = 0;
};

class ShellBuilder {
 public:
  virtual ~ShellBuilder() = default;
  virtual void add_dialog_plugin() = 0;
  virtual void register_async_uri_scheme(std::string scheme, AsyncSchemeHandler handler) = 0;
  virtual void set_invoke_handler(InvokeHandler handler) = 0;
  virtual void set_setup(SetupHook hook) = 0;
  // Builds the application with the manifest (identifier, icons, access control, bundle).
  virtual Result<std::unique_ptr<ShellRunner>> build(std::shared_ptr<const ApplicationManifest> manifest) = 0;
};

}  // namespace pelliton
