// The bridge command on arbitrary arguments from the page: the channel and the message as
// JSON text. Never crashes; always answers the command (null, or a rejection when the
// arguments can't be read); a radio message sends at most one command, a files message
// opens one dialog or answers "Nothing to save." at once, and nothing else reaches a page.
#include "app/bridge.hpp"
#include "app/state_registry.hpp"
#include "build_config.hpp"
#include "support/recording_window.hpp"
#include "common/json_text.hpp"

#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using namespace pelliton;

using Window = test::RecordingWindow;

// Saves into the sandbox, or cancels, at once on the caller's thread.
class App : public ShellApp {
 public:
  Result<fs::path> app_data_dir() override { return sandbox; }
  StateRegistry& state() override { return registry; }
  Result<WindowHandle> create_window(WindowSettings) override { return Error{"no windows here"}; }
  Runtime& runtime() override { return *rt; }
  bool save_dialog(SaveDialogSettings, SaveDialogDone done) override {
    ++dialogs;
    done(cancel ? std::nullopt : std::optional<std::string>((sandbox / "saved").string()));
    return true;
  }

  fs::path sandbox;
  StateRegistry registry;
  Runtime* rt = nullptr;
  bool cancel = false;
  int dialogs = 0;
};

App* app = nullptr;
RadioCommandReceiver* radio = nullptr;
std::shared_ptr<Window> window;

const std::array<const char*, 6> channels{"tiles", "radio", "files", "vyNotify", "Radio", "tile"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (const char* origin : {build::national_map_origin, build::world_origin, build::mosaic_origin}) {
    if (std::string_view(origin).rfind("http://127.", 0) != 0) {
      std::fprintf(stderr, "tile origin %s is not loopback\n", origin);
      std::abort();
    }
  }
  app = new App;
  app->sandbox = fs::temp_directory_path() / ("bridge-fuzz-" + std::to_string(::getpid()));
  fs::create_directories(app->sandbox / "vytiles");
  app->rt = new Runtime(2, 2);
  std::string error;
  HttpClient::Options options;
  options.timeout = std::chrono::milliseconds(2000);
  auto cache = create_tile_cache(app->sandbox / "vytiles", PlaceholderSpec{}, options, error);
  if (!cache) std::abort();
  (void)app->registry.manage(std::move(cache));
  auto [tx, rx] = make_radio_command_channel();
  (void)app->registry.manage(std::move(tx));
  radio = new RadioCommandReceiver(std::move(rx));
  window = std::make_shared<Window>();
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(app->sandbox, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int shape = in.ConsumeIntegralInRange<int>(0, 2);
  app->cancel = in.ConsumeBool();
  std::string channel = in.ConsumeBool() ? channels[in.ConsumeIntegralInRange<size_t>(0, channels.size() - 1)]
                                         : in.ConsumeRandomLengthString(8);
  const std::string rest = in.ConsumeRemainingBytesAsString();
  std::string args;
  if (shape == 0) {
    args = rest;  // the whole argument object as sent
  } else {
    args = "{\"channel\":" + json_string_value(channel) + ",\"msg\":" + rest + "}";
  }
  const auto parsed = parse_json(args);
  const JsonValue* ch = parsed ? parsed->find("channel") : nullptr;
  const JsonValue* msg = parsed ? parsed->find("msg") : nullptr;
  const bool well_formed = ch && ch->kind == JsonValue::Kind::String && msg;

  const int dialogs_before = app->dialogs;
  const auto answer =
      bridge_invoke_handler(*app, Invocation{"bridge", {window, true, std::string(page_origin)}, args});
  if (answer.kind != (well_formed ? InvokeAnswer::Kind::Null : InvokeAnswer::Kind::Rejected)) std::abort();

  size_t ops = 0;
  while (radio->try_receive()) ++ops;
  const bool is_radio = well_formed && ch->text == "radio";
  const bool is_files = well_formed && ch->text == "files";
  if (ops > (is_radio ? 1u : 0u)) std::abort();
  const int dialogs = app->dialogs - dialogs_before;
  if (dialogs > (is_files ? 1 : 0)) std::abort();
  if (!(well_formed && ch->text == "tiles")) {
    // Tiles tasks answer later and on their own; everything else has answered by now.
    const auto scripts = window->take();
    if (is_files && scripts.size() != 1) std::abort();
    if (!is_files && !scripts.empty()) std::abort();
    for (const auto& s : scripts) {
      if (s.rfind("window.__fileEvent&&window.__fileEvent(", 0) != 0) std::abort();
    }
  } else {
    (void)window->take();
  }
  return 0;
}
