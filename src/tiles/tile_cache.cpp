/*
 * Supplies the default file operations, with plain POSIX write, rename and syncfs and a tree walk
 * that sums sizes. It also builds the shared tile cache record around a newly created HTTP client.
 */
#include "tiles/tile_cache.hpp"

#include <unistd.h>

#include "tiles/cache_files.hpp"

namespace pelliton {

namespace {

uint64_t count_ordinary_tree(const std::filesystem::path& root) {
  uint64_t sum = 0;
  // Adds the size of every entry the walk reports.
  walk(root, true, [&](const WalkEntry& e) { sum += e.size; });
  return sum;
}

}  // namespace

CacheFileOps default_cache_file_ops() { return CacheFileOps{::write, ::rename, ::syncfs, count_ordinary_tree}; }

TileCache::TileCache(std::filesystem::path root_, std::shared_ptr<HttpClient> client_, PlaceholderSpec placeholder_)
    : root(std::move(root_)), client(std::move(client_)), placeholder(std::move(placeholder_)) {}

TileCache::~TileCache() = default;

TileCacheRef create_tile_cache(std::filesystem::path root, PlaceholderSpec placeholder,
                               HttpClient::Options options, std::string& error) {
  auto client = HttpClient::create(std::move(options), error);
  // A failed client creation leaves its message in `error`, and no record is built.
  if (!client) return nullptr;
  return std::make_shared<TileCache>(std::move(root), std::move(client), std::move(placeholder));
}

TileCacheRef create_tile_cache(std::filesystem::path root, std::string& error) {
  // Default placeholder and default client options.
  return create_tile_cache(std::move(root), PlaceholderSpec{}, HttpClient::Options{}, error);
}

}  // namespace pelliton
