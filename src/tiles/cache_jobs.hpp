#pragma once
// Jobs on the whole tile cache: empty it, measure it, and turn saved (pinned) tiles back
// into ordinary ones that the trim may delete. Plain blocking functions: callers run
// them on the runtime's pool for blocking jobs, never on a worker.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tiles/tile_cache.hpp"

namespace pelliton {

struct CacheCount {
  uint64_t count = 0;  // entries (files and links; directories are not counted)
  uint64_t bytes = 0;  // their sizes as the listing reports them
};

// Every entry of the tree, pinned tiles included. Leaves `total_bytes` alone.
CacheCount count_cache(const TileCacheRef& cache);

// Deletes the whole tree as far as it can, creates the root again and sets the total to 0.
void clear_cache(const TileCacheRef& cache);

// Moves each listed pinned tile ("z/x/y") of a known source onto its ordinary path with
// the last-write time of the Unix epoch, so that the next trim takes it first, and
// accounts the moved bytes. Returns the number of tiles moved.
uint64_t release_pinned(const TileCacheRef& cache, std::string_view base, const std::vector<std::string>& coords);

}  // namespace pelliton
