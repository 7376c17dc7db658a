/*
 * Tests setup, the start-up step that makes the tile cache, loads or creates the secret, opens the
 * main window with the filled initialisation script and starts the radio. The fixture points the
 * fake shell's data directory at a per-process temporary tree and replaces SetupDeps with fakes.
 * The tile cache gets a null second argument, the random source yields only 0xab bytes, and
 * start_radio records its arguments. start_radio also checks that it runs after the window is made
 * and before the command sender is registered.
 */
#include "app/setup.hpp"

#include "app/init_script.hpp"
#include "app/state_registry.hpp"
#include "fake_shell.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace pelliton {
namespace {

namespace fs = std::filesystem;

class Setup : public ::testing::Test {
 protected:
  Setup() {
    base_ = fs::temp_directory_path() / ("setup-test-" + std::to_string(::getpid()));
    fs::remove_all(base_);
    app_.data_dir = base_ / "share" / "com.orvanel.pelliton.desktop";
    deps_.make_tile_cache = [](fs::path root, std::string&) {
      return std::make_shared<TileCache>(std::move(root), nullptr);
    };
    deps_.random = [](std::span<uint8_t> out) -> std::optional<int> {
      std::fill(out.begin(), out.end(), uint8_t{0xab});
      return std::nullopt;
    };
    deps_.start_radio = [this](ShellApp& app, WindowHandle window, fs::path radio_last, RadioCommandReceiver rx) {
      // Started with the window, before the sender is registered.
      EXPECT_EQ(app_.windows.size(), 1u);
      EXPECT_FALSE(app.state().get<RadioCommandSender>());
      radio_window_ = std::move(window);
      radio_last_ = std::move(radio_last);
      radio_rx_ = std::move(rx);
    };
  }
  ~Setup() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  fs::path base_;
  test::FakeShellApp app_;
  SetupDeps deps_;
  WindowHandle radio_window_;
  fs::path radio_last_;
  RadioCommandReceiver radio_rx_;
};

TEST_F(Setup, AFirstStartCreatesTheStateTheWindowAndTheRadio) {
  ASSERT_TRUE(setup(app_, deps_).ok());
  EXPECT_TRUE(fs::is_directory(app_.data_dir / "vytiles"));
  // 64 bytes: the 32 random bytes as hex, with no line end.
  EXPECT_EQ(fs::file_size(app_.data_dir / "secret"), 64u);
  // radio-last is only a path handed to the radio; setup does not create it.
  EXPECT_FALSE(fs::exists(app_.data_dir / "radio-last"));

  const auto cache = app_.state().get<TileCacheRef>();
  ASSERT_TRUE(cache);
  EXPECT_EQ((*cache)->root, app_.data_dir / "vytiles");

  ASSERT_EQ(app_.windows.size(), 1u);
  EXPECT_TRUE(app_.cache_registered_at_window);
  const WindowSettings& w = app_.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.title, "Pelliton");
  EXPECT_EQ(w.inner_size.width, 1440);
  EXPECT_EQ(w.inner_size.height, 900);
  EXPECT_EQ(w.min_inner_size.width, 960);
  EXPECT_EQ(w.min_inner_size.height, 640);
  std::string hex;  // the fake source's 0xab bytes
  for (int i = 0; i < 32; ++i) hex += "ab";
  EXPECT_EQ(w.initialization_script,
            fill_secret_and_tile_base(fill_platform(init_script_template(), "linux"), hex, "vytile://t/"));

  EXPECT_EQ(radio_window_, app_.main);
  EXPECT_EQ(radio_last_, app_.data_dir / "radio-last");
  auto sender = app_.state().get<RadioCommandSender>();
  ASSERT_TRUE(sender);
  // send returns a falsy value on success, and the op then waits in the receiver handed to
  // start_radio.
  EXPECT_FALSE(sender->send(RadioOp::connect()));
  EXPECT_EQ(radio_rx_.try_receive(), RadioOp::connect());

  // The data directory is asked for at each use: the hook, the secret, the radio path.
  EXPECT_EQ(std::count(app_.log.begin(), app_.log.end(), "app_data_dir"), 3);
}

TEST_F(Setup, ASecondStartKeepsTheSecret) {
  ASSERT_TRUE(setup(app_, deps_).ok());
  test::FakeShellApp again;
  again.data_dir = app_.data_dir;
  // The second start must read the stored secret, since drawing bytes fails the test; setup also
  // succeeds with no start_radio hook.
  deps_.random = [](std::span<uint8_t>) -> std::optional<int> {
    ADD_FAILURE() << "no new secret wanted";
    return std::nullopt;
  };
  deps_.start_radio = nullptr;
  ASSERT_TRUE(setup(again, deps_).ok());
  EXPECT_EQ(again.windows.at(0).initialization_script, app_.windows.at(0).initialization_script);
}

TEST_F(Setup, AFileWhereTheTileDirectoryBelongsStillOpensTheWindow) {
  fs::create_directories(app_.data_dir);
  // A plain file blocks the tile directory; setup still succeeds and leaves the file as it was.
  std::ofstream(app_.data_dir / "vytiles") << "not a directory";
  ASSERT_TRUE(setup(app_, deps_).ok());
  EXPECT_EQ(app_.windows.size(), 1u);
  EXPECT_TRUE(fs::is_regular_file(app_.data_dir / "vytiles"));
}

TEST_F(Setup, FailuresOfTheShellAreReturned) {
  // With no data directory lookup allowed, setup fails before any cache is managed or any window
  // made.
  app_.data_dir_calls_ok = 0;
  auto first = setup(app_, deps_);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), "no home directory found");
  EXPECT_FALSE(app_.state().get<TileCacheRef>());
  EXPECT_TRUE(app_.windows.empty());

  test::FakeShellApp no_window;
  no_window.data_dir = app_.data_dir;
  no_window.window_error = "cannot open display";
  auto second = setup(no_window, deps_);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "cannot open display");
  EXPECT_FALSE(no_window.state().get<RadioCommandSender>());

  // The third look-up, for the radio's path, fails after the window exists.
  test::FakeShellApp late;
  late.data_dir = app_.data_dir;
  // Two lookups succeed (the hook's and the secret's), so the window opens. The third, for
  // radio-last, fails before start_radio runs and before the sender is registered.
  late.data_dir_calls_ok = 2;
  deps_.start_radio = [](ShellApp&, WindowHandle, fs::path, RadioCommandReceiver) { ADD_FAILURE(); };
  auto third = setup(late, deps_);
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(late.windows.size(), 1u);
  EXPECT_FALSE(late.state().get<RadioCommandSender>());
}

TEST_F(Setup, AnHttpClientThatCannotBeBuiltStopsStartUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A failing make_tile_cache is not returned as an error: setup exits with 101 and prints the
  // message after "http client: ".
  deps_.make_tile_cache = [](fs::path, std::string& error) -> TileCacheRef {
    error = "no TLS backend";
    return nullptr;
  };
  EXPECT_EXIT((void)setup(app_, deps_), ::testing::ExitedWithCode(101), "^http client: no TLS backend\n$");
}

TEST(MainWindowSettings, CarryTheScript) {
  EXPECT_EQ(main_window_settings("x").initialization_script, "x");
}

}  // namespace
}  // namespace pelliton
