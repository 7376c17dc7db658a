#pragma once
// The one shared record of all tile work: where the cache lives, the program's HTTP
// client, the byte total of the ordinary tiles, the tiles known to have no imagery, the
// downloads in flight and the flag that keeps trimming to one run at a time.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "tiles/http_client.hpp"

namespace pelliton {

struct InFlightFetch;  // tiles/fetch.hpp

// A value behind its own lock; the lock is held for one short operation only.
template <typename T>
class Locked {
 public:
  template <typename F>
  auto with(F&& f) {
    std::lock_guard lk(m_);
    return f(value_);
  }

 private:
  std::mutex m_;
  T value_{};
};

// What a tile service sends in place of a tile it has no imagery for: recognised by its
// exact length and MD5 digest. A value of the cache so that tests can use another image.
struct PlaceholderSpec {
  uint64_t size = 2521;
  std::string md5_hex = "f27d9de7f80c13501f470595e327aa6d";
};

struct TileCache {
  const std::filesystem::path root;
  const std::shared_ptr<HttpClient> client;
  // -1: not counted since start-up; otherwise the last count plus what was added since.
  std::atomic<int64_t> total_bytes{-1};
  Locked<std::unordered_set<std::string>> no_imagery;
  Locked<std::unordered_map<std::string, std::shared_ptr<InFlightFetch>>> in_flight;
  Locked<bool> trimming;
  const PlaceholderSpec placeholder;

  TileCache(std::filesystem::path root_, std::shared_ptr<HttpClient> client_, PlaceholderSpec placeholder_ = {})
      : root(std::move(root_)), client(std::move(client_)), placeholder(std::move(placeholder_)) {}
};

using TileCacheRef = std::shared_ptr<TileCache>;

// Builds the HTTP client and the record around it. On failure: nullptr, and `error` holds
// the client's error (start-up prints it after "http client").
TileCacheRef create_tile_cache(std::filesystem::path root, PlaceholderSpec placeholder,
                               HttpClient::Options options, std::string& error);
TileCacheRef create_tile_cache(std::filesystem::path root, std::string& error);

}  // namespace pelliton
