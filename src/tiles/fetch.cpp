#include "tiles/fetch.hpp"

#include <filesystem>
#include <memory>
#include <utility>

#include "tiles/cache_files.hpp"
#include "tiles/http_client.hpp"
#include "tiles/overzoom.hpp"
#include "tiles/sources.hpp"
#include "tiles/tile_numbers.hpp"

namespace pelliton {

namespace {

bool known_no_imagery(TileCache& cache, std::string_view key) {
  return cache.no_imagery.with([&](auto& set) { return set.contains(key); });
}

asio::awaitable<FetchResult> no_imagery_fallback(TileCacheRef cache, std::string source, std::string z,
                                                 std::string x, std::string y, bool pin) {
  if (pin) co_return co_await fetch_parent_tile(std::move(cache), std::move(source), std::move(z), std::move(x),
                                                std::move(y));
  co_return co_await overzoom_from_parent(std::move(cache), std::move(source), std::move(z), std::move(x),
                                          std::move(y));
}

// Run only by the holder of the cell's permit.
asio::awaitable<FetchResult> download(TileCacheRef cache, std::string source, std::string z, std::string x,
                                      std::string y, bool pin, std::string key) {
  auto tmpl = source_url_template(source);
  if (!tmpl || !cache->client) co_return FetchResult::failure();
  HttpResult r = co_await cache->client->get(tile_url(*tmpl, z, x, y));
  if (r.error) co_return FetchResult::failure();
  const bool success = r.status >= 200 && r.status <= 299;
  if (is_placeholder_tile(cache->placeholder, r.body)) {
    cache->no_imagery.with([&](auto& set) { set.insert(key); });
    // Still holding the permit: the waiting fetches receive the fallback's answer.
    co_return co_await no_imagery_fallback(std::move(cache), std::move(source), std::move(z), std::move(x),
                                           std::move(y), pin);
  }
  if (!success || r.body.empty()) co_return FetchResult::failure();
  // Written before the value reaches the waiting fetches. A bulk save counts a tile as saved
  // only when its pinned copy is on disk; browsing answers with the bytes in any case.
  const bool written = write_cached_tile(cache, r.body, source, z, x, y, pin);
  if (!pin) co_return FetchResult::of_tile(std::move(r.body));
  co_return FetchResult::of(written ? FetchResult::Kind::pinned : FetchResult::Kind::failed);
}

struct ParentCoords {
  uint32_t z;
  uint64_t x, y;
};

// Nothing when a text does not parse or the tile is at zoom 0 (no parent).
std::optional<ParentCoords> tile_numbers(std::string_view z, std::string_view x, std::string_view y) {
  auto zn = parse_unsigned<uint32_t>(z);
  auto xn = parse_unsigned<uint64_t>(x);
  auto yn = parse_unsigned<uint64_t>(y);
  if (!zn || !xn || !yn || *zn == 0) return std::nullopt;
  return ParentCoords{*zn, *xn, *yn};
}

}  // namespace

asio::awaitable<FetchResult> fetch_tile(TileCacheRef cache, std::string source, std::string z, std::string x,
                                        std::string y, bool pin) {
  using Kind = FetchResult::Kind;
  if (!is_known_source(source) || !is_coordinate_text(z) || !is_coordinate_text(x) || !is_coordinate_text(y))
    co_return FetchResult::failure();

  if (pin) {
    // Only under the source's own name: a tile kept under an older name is downloaded anew.
    // An empty pinned file is what a power cut leaves of a tile written shortly before, and
    // an unsynced pin one that a failed sync may have lost: neither is a pinned tile, so the
    // tile is fetched again (and replaced).
    if (auto pinned = read_cached_tile(*cache, source, z, x, y, {.copies = TileCopies::pinned, .as_stored = true});
        pinned && !pinned->empty()) {
      if (!is_placeholder_tile(cache->placeholder, *pinned)) {
        if (!is_unsynced_pin(*cache, source, z, x, y)) co_return FetchResult::of(Kind::already_pinned);
      } else {
        std::error_code ignored;
        std::filesystem::remove(tile_path(cache->root, source, z, x, y, true), ignored);
      }
    }
    if (auto ordinary = read_cached_tile(*cache, source, z, x, y, {.copies = TileCopies::ordinary})) {
      co_return FetchResult::of(write_cached_tile(cache, *ordinary, source, z, x, y, true) ? Kind::pinned
                                                                                          : Kind::failed);
    }
  } else if (auto hit = read_cached_tile(*cache, source, z, x, y,
                                         {.copies = TileCopies::pinned_then_ordinary, .earlier_name = true})) {
    co_return FetchResult::of_tile(std::move(*hit));
  }

  std::string key = tile_key(source, z, x, y);
  if (known_no_imagery(*cache, key))
    co_return co_await no_imagery_fallback(std::move(cache), std::move(source), std::move(z), std::move(x),
                                           std::move(y), pin);

  const std::string dedup_key = (pin ? "s/" : "b/") + key;
  std::shared_ptr<InFlightFetch> cell = cache->in_flight.with([&](auto& map) {
    auto& entry = map[dedup_key];
    if (!entry) entry = std::make_shared<InFlightFetch>();
    return entry;
  });

  FetchResult result;
  if (cell->value_set.load(std::memory_order_acquire)) {
    result = cell->value;
  } else if (SemaphorePermit permit = co_await cell->permit.acquire(); !permit) {
    // Refused: the cell was closed, which happens only after its value was set.
    result = cell->value;
  } else {
    // Should this task end before the value is set, the permit goes back with it and the
    // next waiting fetch downloads instead.
    auto value = co_await download(cache, source, z, x, y, pin, key);
    cell->value = value;
    cell->value_set.store(true, std::memory_order_release);
    cell->permit.close();
    permit.consume();
    result = std::move(value);
  }

  // Removes only this cell: an entry that a later fetch started under the same key after
  // this one was settled keeps its download.
  cache->in_flight.with([&](auto& map) {
    auto it = map.find(dedup_key);
    if (it != map.end() && it->second == cell) map.erase(it);
  });
  co_return result;
}

asio::awaitable<FetchResult> fetch_parent_tile(TileCacheRef cache, std::string source, std::string z, std::string x,
                                               std::string y) {
  using Kind = FetchResult::Kind;
  FetchResult out = FetchResult::of(Kind::no_imagery);
  auto n = tile_numbers(z, x, y);
  if (!n) co_return out;  // zoom 0: no ancestor, nothing pinned
  const FetchResult parent = co_await fetch_tile(std::move(cache), std::move(source), std::to_string(n->z - 1),
                                                 std::to_string(n->x >> 1), std::to_string(n->y >> 1), true);
  switch (parent.kind) {
    case Kind::pinned:
    case Kind::already_pinned:
      out.ancestor_levels = 1;
      out.ancestor_written = parent.kind == Kind::pinned;
      break;
    case Kind::no_imagery:
      out.ancestor_levels = parent.ancestor_levels == 0 ? 0 : parent.ancestor_levels + 1;
      out.ancestor_written = parent.ancestor_written;
      break;
    case Kind::failed:
    case Kind::tile:  // not an answer of pin mode
      co_return FetchResult::failure();
  }
  co_return out;
}

asio::awaitable<FetchResult> overzoom_from_parent(TileCacheRef cache, std::string source, std::string z,
                                                  std::string x, std::string y) {
  auto n = tile_numbers(z, x, y);
  if (!n) co_return FetchResult::failure();
  const FetchResult parent = co_await fetch_tile(std::move(cache), std::move(source), std::to_string(n->z - 1),
                                                 std::to_string(n->x >> 1), std::to_string(n->y >> 1), false);
  if (!parent.is_tile()) co_return FetchResult::failure();
  auto enlarged = render_overzoom(parent.bytes, 1, static_cast<uint32_t>(n->x & 1), static_cast<uint32_t>(n->y & 1));
  if (!enlarged) co_return FetchResult::failure();
  co_return FetchResult::of_tile(std::move(*enlarged));
}

}  // namespace pelliton
