/*
 * Drives vytile_protocol_handler against a fake shell app and checks what it hands its responder.
 * A tile written under a temporary cache root comes back with status 200 and its exact bytes once
 * a TileCache for that root is registered in the app's state. A path that is not a full tile
 * request, or any request with no cache registered, gives 404.
 */
#include "app/vytile.hpp"

#include "fake_shell.hpp"
#include "tiles/cache_files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <future>

namespace pelliton {
namespace {

namespace fs = std::filesystem;

// Turns the callback-style handler into a blocking call: the responder sets a promise held by
// shared pointer, so the promise outlives this frame if the callback fires late, and a missing
// answer is reported as a failure after 20 seconds.
SchemeResponse request(ShellApp& app, std::string path) {
  auto answered = std::make_shared<std::promise<SchemeResponse>>();
  auto future = answered->get_future();
  vytile_protocol_handler(app, std::move(path), [answered](SchemeResponse r) { answered->set_value(std::move(r)); });
  EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  return future.get();
}

TEST(VytileSchemeHandler, ServesTheRegisteredCacheThroughTheResponder) {
  const fs::path root = fs::temp_directory_path() / ("vytile-test-" + std::to_string(::getpid()));
  const fs::path tile = tile_path(root, "usat", "5", "10", "12", false);
  fs::create_directories(tile.parent_path());
  std::ofstream(tile, std::ios::binary) << "\x89PNG fake";

  test::FakeShellApp app;
  (void)app.state().manage(std::make_shared<TileCache>(root, nullptr));
  const auto hit = request(app, "/t/usat/5/10/12");
  EXPECT_EQ(hit.status, 200);
  EXPECT_EQ(hit.body, "\x89PNG fake");
  // One segment short of the four in the hit above, so it is not a tile request.
  EXPECT_EQ(request(app, "/t/usat/5/10").status, 404);
  fs::remove_all(root);
}

TEST(VytileSchemeHandler, WithoutACacheEveryRequestIsNotFound) {
  test::FakeShellApp app;
  const auto r = request(app, "/t/usat/5/10/12");
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(r.body.empty());
}

}  // namespace
}  // namespace pelliton
