#include "tiles/tile_cache.hpp"

namespace pelliton {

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
