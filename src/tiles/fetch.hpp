#pragma once
// Tile fetch: the one way the system obtains a tile. Cache first, then one shared download
// per tile and mode, the placeholder check, and for a tile without imagery the fallbacks
// up the zoom levels (pin mode pins the nearest ancestor with imagery; browse mode
// enlarges a quarter of the parent).
#include <asio.hpp>

#include <atomic>
#include <cstdint>
#include <string>

#include "common/async_semaphore.hpp"
#include "tiles/tile_cache.hpp"

namespace pelliton {

// What one fetch came to. Browse mode ends in `failed` or `tile`; pin mode in any kind but
// `tile`: a bulk save wants to know what is on disk, not the bytes.
struct FetchResult {
  enum class Kind : uint8_t {
    failed,          // nothing could be had
    tile,            // browse mode: `bytes` is the tile, as cached or downloaded, or an enlargement
    pinned,          // pin mode: this fetch, or the download it joined, wrote the pinned copy
    already_pinned,  // pin mode: the tile had a pinned copy; nothing was done
    no_imagery,      // pin mode: the service has no imagery for the tile; its nearest ancestor
                     // with imagery is pinned instead
  };
  Kind kind = Kind::failed;
  std::string bytes;  // `tile` only
  // `no_imagery` only: how many zoom levels above the tile its pinned ancestor is (0 when the
  // chain reached zoom 0 without one), and whether this fetch wrote that ancestor's copy.
  uint32_t ancestor_levels = 0;
  bool ancestor_written = false;

  static FetchResult failure() { return {}; }
  static FetchResult of_tile(std::string bytes) { return {Kind::tile, std::move(bytes)}; }
  static FetchResult of(Kind kind) { return {kind, {}}; }

  bool is_tile() const { return kind == Kind::tile && !bytes.empty(); }
  bool operator==(const FetchResult&) const = default;
};

// The shared result of one download, joined by every fetch of the same tile and mode.
// `value` is written once, before `value_set` is raised and the permit is closed; readers
// look at it only after seeing either.
struct InFlightFetch {
  FetchResult value;
  std::atomic<bool> value_set{false};
  // One permit: its holder downloads. Closed once the value is set. A holder that ends
  // without a value gives the permit back to the next waiter, which downloads in turn.
  AsyncSemaphore permit{1};
};

asio::awaitable<FetchResult> fetch_tile(TileCacheRef cache, std::string source, std::string z, std::string x,
                                        std::string y, bool pin);

// Pin-mode fallback for a tile without imagery: `no_imagery` once the nearest ancestor with
// imagery is pinned (or the chain reached zoom 0); `failed` when an ancestor could not be had.
asio::awaitable<FetchResult> fetch_parent_tile(TileCacheRef cache, std::string source, std::string z, std::string x,
                                               std::string y);

// Browse-mode fallback: the parent's quarter covering the tile, enlarged; never cached.
asio::awaitable<FetchResult> overzoom_from_parent(TileCacheRef cache, std::string source, std::string z,
                                                  std::string x, std::string y);

}  // namespace pelliton
