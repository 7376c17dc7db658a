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

#include <sys/types.h>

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

// The calls through which tile files are written and a save is made durable, and the count
// of the ordinary tree. Tests replace them to fail a write, a rename or a sync on demand, or
// to hold a count; the program keeps the defaults.
struct CacheFileOps {
  ssize_t (*write)(int fd, const void* data, size_t size);
  int (*rename)(const char* from, const char* to);
  int (*syncfs)(int fd);
  uint64_t (*count_ordinary)(const std::filesystem::path& root);  // bytes outside every `_saved`
};
CacheFileOps default_cache_file_ops();

// Set-lookup by a view: the hit path tests a key without building a string for it.
struct KeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using KeySet = std::unordered_set<std::string, KeyHash, std::equal_to<>>;

struct TileCache {
  // Every read, write, sync and job resolves this path when it runs: a directory put in its
  // place (or in a parent's place, or a drive mounted there again) is the cache from then
  // on, for all of them alike. The one descriptor kept longer, a bulk save's for its sync,
  // is checked against this path when the save syncs.
  const std::filesystem::path root;
  const std::shared_ptr<HttpClient> client;
  // -1: not counted since start-up; otherwise the last count plus what was added since.
  // Once counted it never returns to -1 (the clear and the trim store counts): `account`
  // counts the tree only once per run and relies on that.
  std::atomic<int64_t> total_bytes{-1};
  Locked<KeySet> no_imagery;
  Locked<std::unordered_map<std::string, std::shared_ptr<InFlightFetch>>> in_flight;
  Locked<bool> trimming;
  const PlaceholderSpec placeholder;
  // Replaced only by tests, before the cache is shared.
  CacheFileOps file_ops = default_cache_file_ops();

  // The first count after start-up: set by the writer that counts and never cleared after a
  // count that ended, so other writers go on without walking the tree themselves; what they
  // add meanwhile waits in `uncounted` until the counter (or a writer that finds the count
  // ended) moves it into the total.
  std::atomic<bool> counting{false};
  std::atomic<int64_t> uncounted{0};

  // Whether the last look for a pinned copy found a file there. It decides only how the next
  // look is made, never what it finds: while pinned copies are found, they are opened at once;
  // while they are missing, a lookup that opens nothing tests for them first, as a failed
  // open(2) costs a file allocated and freed in the kernel.
  mutable std::atomic<bool> pinned_seen{false};

  TileCache(std::filesystem::path root_, std::shared_ptr<HttpClient> client_, PlaceholderSpec placeholder_ = {});
  ~TileCache();
  TileCache(const TileCache&) = delete;
  TileCache& operator=(const TileCache&) = delete;
};

using TileCacheRef = std::shared_ptr<TileCache>;

// Builds the HTTP client and the record around it. On failure: nullptr, and `error` holds
// the client's error (start-up prints it after "http client").
TileCacheRef create_tile_cache(std::filesystem::path root, PlaceholderSpec placeholder,
                               HttpClient::Options options, std::string& error);
TileCacheRef create_tile_cache(std::filesystem::path root, std::string& error);

}  // namespace pelliton
