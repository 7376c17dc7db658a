#include "tiles/tile_cache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "tiles/cache_files.hpp"

namespace pelliton {

namespace {

uint64_t count_ordinary_tree(const std::filesystem::path& root) {
  uint64_t sum = 0;
  walk(root, true, [&](const WalkEntry& e) { sum += e.size; });
  return sum;
}

}  // namespace

CacheFileOps default_cache_file_ops() { return CacheFileOps{::write, ::rename, ::syncfs, count_ordinary_tree}; }

TileCache::TileCache(std::filesystem::path root_, std::shared_ptr<HttpClient> client_, PlaceholderSpec placeholder_)
    : root(std::move(root_)), client(std::move(client_)), placeholder(std::move(placeholder_)), base_fd(AT_FDCWD) {
  const std::filesystem::path parent = root.parent_path();
  if (root.has_filename() && !parent.empty()) base_fd = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (base_fd >= 0) {
    root_rel = root.filename().native();
  } else {
    base_fd = AT_FDCWD;
    root_rel = root.native();
  }
}

TileCache::~TileCache() {
  if (base_fd >= 0) ::close(base_fd);
}

TileCacheRef create_tile_cache(std::filesystem::path root, PlaceholderSpec placeholder,
                               HttpClient::Options options, std::string& error) {
  auto client = HttpClient::create(std::move(options), error);
  if (!client) return nullptr;
  return std::make_shared<TileCache>(std::move(root), std::move(client), std::move(placeholder));
}

TileCacheRef create_tile_cache(std::filesystem::path root, std::string& error) {
  return create_tile_cache(std::move(root), PlaceholderSpec{}, HttpClient::Options{}, error);
}

}  // namespace pelliton
