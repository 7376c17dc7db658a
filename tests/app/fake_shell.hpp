#pragma once
// A shell for the application logic's tests: records what is asked of it, in order, and
// answers as the test sets it up.
#include "app/shell.hpp"
#include "app/state_registry.hpp"
#include "support/recording_window.hpp"
#include "tiles/tile_cache.hpp"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pelliton::test {

class FakeShellApp : public ShellApp {
 public:
  // app_data_dir answers this, or an error once the call count passes `data_dir_calls_ok`.
  std::filesystem::path data_dir;
  int data_dir_calls_ok = 1000;
  std::optional<std::string> window_error;
  bool refuse_dialogs = false;

  std::vector<std::string> log;  // "app_data_dir", "manage:<n>", "create_window"
  std::vector<WindowSettings> windows;
  bool cache_registered_at_window = false;
  std::shared_ptr<RecordingWindow> main = std::make_shared<RecordingWindow>("main");

  struct DialogRequest {
    SaveDialogSettings settings;
    SaveDialogDone done;
  };

  Result<std::filesystem::path> app_data_dir() override {
    log.push_back("app_data_dir");
    if (++data_dir_calls_ > data_dir_calls_ok) return Error{"no home directory found"};
    return data_dir;
  }
  StateRegistry& state() override { return registry_; }
  Result<WindowHandle> create_window(WindowSettings settings) override {
    log.push_back("create_window");
    cache_registered_at_window = registry_.get<TileCacheRef>().has_value();
    windows.push_back(std::move(settings));
    if (window_error) return Error{*window_error};
    return WindowHandle(main);
  }
  Runtime& runtime() override {
    std::lock_guard lk(m_);
    if (!runtime_) runtime_.emplace(2, 2);
    return *runtime_;
  }
  bool save_dialog(SaveDialogSettings settings, SaveDialogDone done) override {
    std::lock_guard lk(m_);
    if (refuse_dialogs) return false;
    dialogs_.push_back({std::move(settings), std::move(done)});
    return true;
  }

  std::vector<DialogRequest> take_dialogs() {
    std::lock_guard lk(m_);
    return std::exchange(dialogs_, {});
  }

 private:
  int data_dir_calls_ = 0;
  StateRegistry registry_;
  std::mutex m_;
  std::vector<DialogRequest> dialogs_;
  // Last: stopped before anything its tasks could still touch.
  std::optional<Runtime> runtime_;
};

}  // namespace pelliton::test
