#pragma once
// The one shared record of all tile work: where the cache lives, the program's HTTP
// client, the byte total of the ordinary tiles, the tiles known to have no imagery, the
// downloads in flight and the flag that keeps trimming to one run at a time.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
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

// The byte total of the ordinary tiles, with the first count that makes it known. It is -1
// from start-up until that count; every value stored after it is a count of the tree, a
// trim's sum or the clear's 0, and `store` takes no negative value. So once counted the total
// never becomes unknown again, and one first count per run is all there ever is: `counting_`
// may stay set for good once its count is stored.
class OrdinaryTotal {
 public:
  int64_t load() const { return value_.load(); }
  operator int64_t() const { return load(); }

  // A total known from the tree; saturated at INT64_MAX.
  void store(uint64_t bytes) { value_.store(saturated(bytes)); }
  OrdinaryTotal& operator=(uint64_t bytes) {
    store(bytes);
    return *this;
  }

  // Adds new content: the new total. Nothing while the total has not been counted yet; then
  // exactly one caller gets `must_count` set, counts the tree and hands the sum to
  // `first_count_done`, and the others' bytes wait for that count.
  std::optional<int64_t> add(uint64_t bytes, bool& must_count) {
    if (auto total = add_if_counted(bytes)) return total;
    if (!counting_.exchange(true)) {
      must_count = true;
      return std::nullopt;
    }
    uncounted_.fetch_add(saturated(bytes));
    // Should the count have been stored meanwhile, what it did not take is added here.
    if (value_.load() < 0) return std::nullopt;
    return add_if_counted(static_cast<uint64_t>(uncounted_.exchange(0)));
  }

  // The first count's sum, which holds what its caller had just written; what others added
  // during the count goes on top (some of it was counted too, which errs towards an early
  // trim, and the trim recounts). The new total.
  int64_t first_count_done(uint64_t sum) {
    store(sum);
    return *add_if_counted(static_cast<uint64_t>(uncounted_.exchange(0)));
  }
  // The first count could not finish (out of memory): the next addition counts again.
  void first_count_failed() { counting_.store(false); }

 private:
  static int64_t saturated(uint64_t n) { return static_cast<int64_t>(std::min<uint64_t>(n, INT64_MAX)); }
  std::optional<int64_t> add_if_counted(uint64_t bytes) {
    const int64_t n = saturated(bytes);
    int64_t v = value_.load();
    do {
      if (v < 0) return std::nullopt;
    } while (!value_.compare_exchange_weak(v, v > INT64_MAX - n ? INT64_MAX : v + n));
    return v > INT64_MAX - n ? INT64_MAX : v + n;
  }

  std::atomic<int64_t> value_{-1};
  std::atomic<bool> counting_{false};   // a first count runs or has been stored
  std::atomic<int64_t> uncounted_{0};  // added while the first count ran
};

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
  // The last count plus what was added since; -1 until the first count after start-up.
  OrdinaryTotal total_bytes;
  Locked<KeySet> no_imagery;
  Locked<std::unordered_map<std::string, std::shared_ptr<InFlightFetch>>> in_flight;
  Locked<bool> trimming;
  // Pinned files that a bulk save wrote before its sync failed and that could not be removed
  // either: whether they are on the disk is unknown, so a later save writes and syncs them
  // again instead of taking them for pinned. Their paths; `any_unsynced_pins` spares the
  // lock while there is none, as there almost always is.
  Locked<KeySet> unsynced_pins;
  std::atomic<bool> any_unsynced_pins{false};
  const PlaceholderSpec placeholder;
  // Replaced only by tests, before the cache is shared.
  CacheFileOps file_ops = default_cache_file_ops();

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
