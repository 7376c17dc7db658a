#pragma once
// A tile cache in a scratch directory, its client pointed at the loopback tile server, and
// a runtime to run fetches on. Tests using it need `RESOURCE_LOCK tile_server`.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/runtime.hpp"
#include "support/tile_server_fixture.hpp"
#include "tiles/cache_files.hpp"
#include "tiles/http_client.hpp"
#include "tiles/sources.hpp"
#include "tiles/tile_cache.hpp"
#include "tiles/cache_tree.hpp"
#include "tiles/tile_images.hpp"

namespace pelliton::testing {

class TileFetchTest : public test::TileServerTest {
 protected:
  void SetUp() override {
    test::TileServerTest::SetUp();
    if (IsSkipped()) return;
    std::string error;
    cache_ = create_tile_cache(dir_.path() / "vytiles", test_placeholder_spec(), client_options(), error);
    ASSERT_TRUE(cache_) << error;
  }

  virtual HttpClient::Options client_options() { return {}; }

  template <typename T>
  T run(asio::awaitable<T> aw) {
    return asio::co_spawn(rt_.executor(), std::move(aw), asio::use_future).get();
  }

  // The request target that the server sees for a tile.
  std::string target(const std::string& source, const std::string& z, const std::string& x, const std::string& y) {
    std::string url = tile_url(*source_url_template(source), z, x, y);
    const std::string origin = server().origin();
    EXPECT_EQ(url.rfind(origin, 0), 0u) << url;
    return url.substr(origin.size());
  }

  std::filesystem::path ordinary(const std::string& s, const std::string& z, const std::string& x,
                                 const std::string& y) {
    return tile_path(cache_->root, s, z, x, y, false);
  }
  std::filesystem::path pinned(const std::string& s, const std::string& z, const std::string& x,
                               const std::string& y) {
    return tile_path(cache_->root, s, z, x, y, true);
  }

  bool in_no_imagery(const std::string& key) {
    return cache_->no_imagery.with([&](auto& set) { return set.contains(key); });
  }

  // Every file below the cache root, relative to it.
  std::vector<std::string> files_in_cache() {
    std::vector<std::string> out;
    std::error_code ec;
    if (!std::filesystem::exists(cache_->root, ec)) return out;
    for (auto& e : std::filesystem::recursive_directory_iterator(cache_->root))
      if (!e.is_directory()) out.push_back(std::filesystem::relative(e.path(), cache_->root).string());
    std::sort(out.begin(), out.end());
    return out;
  }

  Runtime rt_{4, 2};
  ScratchDir dir_;
  TileCacheRef cache_;
};

}  // namespace pelliton::testing
