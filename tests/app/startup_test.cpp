/*
 * Tests run_app and run_pelliton. They register the dialog plugin, the vytile scheme, the invoke
 * handler and the setup hook on a ShellBuilder, build the application manifest on another thread,
 * then build and run the shell. FakeBuilder records each call's name in order and keeps the
 * handlers it receives so tests can call them. Its runner calls the setup hook on the fake app and
 * turns the hook's status into exit code 0 or 3. A failing build or manifest ends the process with
 * code 101.
 */
#include "app/startup.hpp"

#include "app/program.hpp"

#include "app/state_registry.hpp"
#include "fake_shell.hpp"
#include "manifest/application_manifest.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>

namespace pelliton {
namespace {

std::shared_ptr<const ApplicationManifest> manifest_named(std::string name) {
  auto m = std::make_shared<ApplicationManifest>();
  m->config.product_name = std::move(name);
  return m;
}

// Records the builder calls in order; its runner runs the setup hook as the shell does once
// its loop is ready, then answers one page command per invoke.
class FakeBuilder : public ShellBuilder {
 public:
  std::vector<std::string> calls;
  std::optional<std::string> build_error;
  test::FakeShellApp app;
  InvokeHandler invoke;
  AsyncSchemeHandler scheme;
  SetupHook setup_hook;
  std::shared_ptr<const ApplicationManifest> built_with;

  void add_dialog_plugin() override { calls.push_back("dialog"); }
  void register_async_uri_scheme(std::string scheme_name, AsyncSchemeHandler handler) override {
    calls.push_back("scheme:" + scheme_name);
    scheme = std::move(handler);
  }
  void set_invoke_handler(InvokeHandler handler) override {
    calls.push_back("invoke");
    invoke = std::move(handler);
  }
  void set_setup(SetupHook hook) override {
    calls.push_back("setup");
    setup_hook = std::move(hook);
  }
  Result<std::unique_ptr<ShellRunner>> build(std::shared_ptr<const ApplicationManifest> manifest) override {
    calls.push_back("build");
    built_with = std::move(manifest);
    // When set, build returns this error instead of a runner.
    if (build_error) return Error{*build_error};
    // The runner keeps a reference to the builder and must not outlive it.
    return std::unique_ptr<ShellRunner>(new Runner(*this));
  }

 private:
  struct Runner : ShellRunner {
    explicit Runner(FakeBuilder& b) : b_(b) {}
    int run() override {
      b_.calls.push_back("run");
      auto st = b_.setup_hook(b_.app);
      // 0 for a good status and 3 otherwise, so run_app's return shows whether the hook succeeded.
      return st.ok() ? 0 : 3;
    }
    FakeBuilder& b_;
  };
};

TEST(RunApp, AssemblesBuildsTheManifestOnItsThreadThenBuildsAndRuns) {
  FakeBuilder builder;
  std::vector<std::string> order;
  size_t manifest_stack = 0;
  bool on_main = true;
  const pthread_t main_thread = pthread_self();
  // Records the stack size of the thread it runs on and whether that is the test's main thread.
  auto manifest = [&]() -> std::shared_ptr<const ApplicationManifest> {
    builder.calls.push_back("manifest");
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &manifest_stack);
    pthread_attr_destroy(&attr);
    on_main = pthread_equal(pthread_self(), main_thread) != 0;
    return manifest_named("seven");
  };
  auto hook = [&](ShellApp&) -> Status {
    builder.calls.push_back("setup ran");
    return Done{};
  };
  EXPECT_EQ(run_app(builder, manifest, hook), 0);
  // Every registration comes before the manifest is built, and the hook runs only inside run.
  EXPECT_EQ(builder.calls, (std::vector<std::string>{"dialog", "scheme:vytile", "invoke", "setup", "manifest", "build",
                                                     "run", "setup ran"}));
  // The manifest thread's stack is at least 8 MiB.
  EXPECT_GE(manifest_stack, 8u * 1024 * 1024);
  EXPECT_FALSE(on_main);
  ASSERT_TRUE(builder.built_with);
  EXPECT_EQ(builder.built_with->config.product_name, "seven");

  // The invoke handler is the bridge's: only "bridge" is its.
  const auto answer = builder.invoke(builder.app, Invocation{"plugin:window|close", {builder.app.main, true, "app://localhost"}, "{}"});
  EXPECT_EQ(answer.kind, InvokeAnswer::Kind::NotHandled);
}

TEST(RunApp, TheSchemeHandlerAnswersNotFoundForAPathThatIsNoTile) {
  FakeBuilder builder;
  (void)run_app(builder, [] { return manifest_named(""); },
                [](ShellApp& app) -> Status {
                  (void)app.state().manage(std::make_shared<TileCache>("/nonexistent", nullptr));
                  return Done{};
                });
  std::promise<SchemeResponse> answered;
  // The answer comes through the callback; the future blocks until it is delivered.
  builder.scheme(builder.app, "/t/usat/5/10", [&](SchemeResponse r) { answered.set_value(std::move(r)); });
  auto r = answered.get_future().get();
  EXPECT_EQ(r.status, 404);
  // Even a 404 carries the wildcard CORS header, and no other header.
  EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{{"access-control-allow-origin", "*"}}));
}

TEST(RunApp, StopsWhenTheApplicationCannotBeBuilt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        FakeBuilder builder;
        builder.build_error = "no display";
        (void)run_app(builder, [] { return manifest_named(""); },
                      [](ShellApp&) -> Status { return Done{}; });
      },
      ::testing::ExitedWithCode(101), "^error while running Pelliton: no display\n$");
}

TEST(RunApp, AFailedManifestBuildEndsTheProcessWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        FakeBuilder builder;
        (void)run_app(
            builder, []() -> std::shared_ptr<const ApplicationManifest> { throw std::runtime_error("bad bundle"); },
            [](ShellApp&) -> Status { return Done{}; });
      },
      ::testing::ExitedWithCode(101), "^Pelliton: building the application manifest failed: bad bundle\n$");
}

TEST(RunPelliton, BuildsTheCompiledInManifest) {
  struct Builder : FakeBuilder {
    // This builder keeps the manifest and always refuses, so run_pelliton stops before anything
    // runs.
    Result<std::unique_ptr<ShellRunner>> build(std::shared_ptr<const ApplicationManifest> manifest) override {
      built_with = std::move(manifest);
      return Error{"stop here"};
    }
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The builder refuses, so start-up stops right after the manifest was built and handed over.
  EXPECT_EXIT(
      {
        Builder builder;
        (void)run_pelliton(builder, default_setup_deps({}));
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(101), "^error while running Pelliton: stop here\n$");
  Builder builder;
  // Calls the manifest thread's entry directly on this thread with the embedded bundle to inspect
  // what it produces.
  auto manifest = [] {
    std::shared_ptr<const ApplicationManifest> m;
    manifest_builder_thread_main(m, embedded_asset_bundle());
    return m;
  }();
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->config.product_name, "Pelliton");
  EXPECT_EQ(manifest->config.identifier, "com.orvanel.pelliton.desktop");
  ASSERT_TRUE(manifest->assets);
  // The embedded bundle holds the page the main window opens.
  EXPECT_TRUE(manifest->assets->find("/index.html"));
}

}  // namespace
}  // namespace pelliton
