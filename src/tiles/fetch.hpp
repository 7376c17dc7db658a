#pragma once
// Tile fetch: the one way the system obtains a tile. Cache first, then one shared download
// per tile and mode, the placeholder check, and for a tile without imagery the fallbacks
// up the zoom levels (pin mode pins the nearest ancestor with imagery; browse mode
// enlarges a quarter of the parent).
//
// Result: nothing (failure); empty bytes (pin mode: already pinned); the one byte "N" (pin
// mode: no imagery, nearest ancestor pinned instead); or the tile's bytes.
#include <asio.hpp>

#include <atomic>
#include <optional>
#include <string>

#include "common/async_semaphore.hpp"
#include "tiles/tile_cache.hpp"

namespace pelliton {

// The shared result of one download, joined by every fetch of the same tile and mode.
// `value` is written once, before `value_set` is raised and the permit is closed; readers
// look at it only after seeing either.
struct InFlightFetch {
  std::optional<std::string> value;
  std::atomic<bool> value_set{false};
  // One permit: its holder downloads. Closed once the value is set. A holder that ends
  // without a value gives the permit back to the next waiter, which downloads in turn.
  AsyncSemaphore permit{1};
};

// The answer a pin-mode fetch gives for a tile without imagery.
inline constexpr std::string_view kNoImageryAnswer = "N";

asio::awaitable<std::optional<std::string>> fetch_tile(TileCacheRef cache, std::string source, std::string z,
                                                       std::string x, std::string y, bool pin);

// Pin-mode fallback for a tile without imagery: "N" once the nearest ancestor with imagery
// is pinned (or the chain reached zoom 0); nothing when an ancestor could not be had.
asio::awaitable<std::optional<std::string>> fetch_parent_tile(TileCacheRef cache, std::string source, std::string z,
                                                              std::string x, std::string y);

// Browse-mode fallback: the parent's quarter covering the tile, enlarged; never cached.
asio::awaitable<std::optional<std::string>> overzoom_from_parent(TileCacheRef cache, std::string source,
                                                                 std::string z, std::string x, std::string y);

}  // namespace pelliton
