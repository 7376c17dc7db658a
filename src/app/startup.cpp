/*
 * Starts the program: run_app puts the handlers and the setup hook on the builder, has the
 * manifest built on a thread of its own, builds the application and runs its loop. Every start-up
 * failure ends the process with status 101 through std::_Exit, without unwinding or running
 * destructors.
 */
#include "app/startup.hpp"

#include "app/bridge.hpp"
#include "app/vytile.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

namespace pelliton {

namespace {

// 8 * 1024 * 1024 = 8388608 bytes for the manifest builder's stack.
constexpr size_t kManifestThreadStack = 8 * 1024 * 1024;

// Lives on the caller's stack; the thread writes it and the caller reads it only after
// pthread_join, which orders the two.
struct ManifestJob {
  ManifestBuild build;
  std::shared_ptr<const ApplicationManifest> manifest;
  bool failed = false;
  std::string failure;
};

extern "C" void* manifest_builder_thread(void* arg) {
  auto* job = static_cast<ManifestJob*>(arg);
  // Nothing may leave a thread's start function as an exception.
  try {
    job->manifest = job->build();
  } catch (const std::exception& e) {
    job->failed = true;
    job->failure = e.what();
  } catch (...) {
    job->failed = true;
    job->failure = "unknown error";
  }
  return nullptr;
}

}  // namespace

void stop_startup(std::string_view what, std::string_view error) {
  std::string line(what);
  line += ": ";
  line += error;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  // Other threads (the runtime, the shell's) may be running: leave without destructors.
  std::_Exit(101);
}

std::shared_ptr<const ApplicationManifest> build_manifest_on_thread(ManifestBuild build) {
  ManifestJob job{std::move(build), nullptr, false, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // A nonzero rc skips pthread_create, so a refused stack size also stops the program.
  int rc = pthread_attr_setstacksize(&attr, kManifestThreadStack);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, manifest_builder_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    stop_startup("unable to create thread with 8MiB stack",
                 std::string(std::strerror(rc)) + " (os error " + std::to_string(rc) + ")");
  }
  pthread_setname_np(thread, "manifest-build");
  pthread_join(thread, nullptr);
  // A throwing build gets its own message here instead of the "what: error" form of stop_startup.
  if (job.failed) {
    std::fprintf(stderr, "Pelliton: building the application manifest failed: %s\n", job.failure.c_str());
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(job.manifest);
}

int run_app(ShellBuilder& builder, ManifestBuild build_manifest, SetupHook setup_hook) {
  builder.add_dialog_plugin();
  builder.register_async_uri_scheme("vytile", vytile_protocol_handler);
  builder.set_invoke_handler(bridge_invoke_handler);
  builder.set_setup(std::move(setup_hook));
  // Called after all four registrations, so build sees every one of them.
  auto manifest = build_manifest_on_thread(std::move(build_manifest));
  auto app = builder.build(std::move(manifest));
  if (!app) stop_startup("error while running Pelliton", app.error());
  std::unique_ptr<ShellRunner> runner = std::move(app.value());
  return runner->run();
}

}  // namespace pelliton
