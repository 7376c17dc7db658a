#include "tiles/scheme_server.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "tiles/cache_files.hpp"
#include "tiles/fetch.hpp"
#include "tiles/overzoom.hpp"
#include "tiles/sources.hpp"
#include "tiles/tile_numbers.hpp"

namespace pelliton {

namespace {

constexpr std::string_view kCacheForever = "max-age=31536000";  // 365 days
constexpr std::string_view kNoStore = "no-store";
// How far up the ancestor search looks.
constexpr uint32_t kMaxAncestorLevels = 8;

// Source, z, x and y, or nothing when the path has another shape.
std::optional<std::array<std::string, 4>> tile_segments(std::string_view path) {
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  std::array<std::string_view, 5> seg;
  size_t count = 0;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view piece = path.substr(0, slash);
    if (!piece.empty()) {
      if (count == seg.size()) return std::nullopt;
      seg[count++] = piece;
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  size_t first = 0;
  if (count == 5 && seg[0] == "t") first = 1;
  if (count - first != 4) return std::nullopt;
  return std::array<std::string, 4>{std::string(seg[first]), std::string(seg[first + 1]),
                                    std::string(seg[first + 2]), std::string(seg[first + 3])};
}

SchemeResponse tile_response(std::string body, std::string_view cache_control) {
  const bool png = body.size() >= 4 && static_cast<unsigned char>(body[0]) == 0x89 && body[1] == 'P';
  SchemeResponse r;
  r.status = 200;
  // Built in place: a list initialiser would construct every string twice.
  r.headers.reserve(3);
  r.headers.emplace_back("content-type", png ? "image/png" : "image/jpeg");
  r.headers.emplace_back("access-control-allow-origin", "*");
  r.headers.emplace_back("cache-control", cache_control);
  r.body = std::move(body);
  return r;
}

// An enlargement of the nearest cached ancestor within eight levels, from the cache only.
std::optional<std::string> enlarge_cached_ancestor(const TileCache& cache, const std::string& source,
                                                   std::string_view z_text, std::string_view x_text,
                                                   std::string_view y_text) {
  if (!is_known_source(source)) return std::nullopt;
  auto z = parse_unsigned<uint32_t>(z_text);
  auto x = parse_unsigned<uint64_t>(x_text);
  auto y = parse_unsigned<uint64_t>(y_text);
  if (!z || !x || !y) return std::nullopt;
  const uint32_t levels = std::min(kMaxAncestorLevels, *z);
  for (uint32_t l = 1; l <= levels; ++l) {
    auto parent = read_cached_tile(cache, source, std::to_string(*z - l), std::to_string(*x >> l),
                                   std::to_string(*y >> l),
                                   {.copies = TileCopies::pinned_then_ordinary, .earlier_name = true});
    if (!parent) continue;
    const uint64_t mask = (uint64_t{1} << l) - 1;
    if (auto out = render_overzoom(*parent, l, static_cast<uint32_t>(*x & mask), static_cast<uint32_t>(*y & mask)))
      return out;
  }
  return std::nullopt;
}

// Whether `no_imagery` holds the tile's key. The key is built on this function's own stack,
// never in the serving task's frame: a cached tile costs no allocation here. A fetch answers
// bytes only for a known source and texts of at most ten digits, whose keys always fit;
// a longer key would be built on the heap.
bool marked_no_imagery(TileCache& cache, std::string_view source, std::string_view z, std::string_view x,
                       std::string_view y) {
  std::array<char, 96> stack_buf;
  std::string heap_buf;
  const size_t len = source.size() + z.size() + x.size() + y.size() + 3;
  char* key = stack_buf.data();
  if (len > stack_buf.size()) {
    heap_buf.resize(len);
    key = heap_buf.data();
  }
  char* p = std::copy(source.begin(), source.end(), key);
  for (std::string_view part : {z, x, y}) {
    *p++ = '/';
    p = std::copy(part.begin(), part.end(), p);
  }
  return cache.no_imagery.with([&](auto& set) { return set.contains(std::string_view(key, len)); });
}

}  // namespace

SchemeResponse tile_not_found_response() {
  SchemeResponse r;
  r.status = 404;
  r.headers = {{"access-control-allow-origin", "*"}};
  return r;
}

asio::awaitable<SchemeResponse> serve_tile(TileCacheRef cache, std::string path) {
  auto seg = tile_segments(path);
  if (!seg) co_return tile_not_found_response();
  auto& [source, z, x, y] = *seg;

  auto fetched = co_await fetch_tile(cache, source, z, x, y, false);
  if (fetched.is_tile()) {
    // The fetch answers an enlargement exactly when the tile is known to have no imagery
    // and no copy of it is cached: such an answer must not be kept by the web view.
    const bool no_imagery = marked_no_imagery(*cache, source, z, x, y);
    co_return tile_response(std::move(fetched.bytes), no_imagery ? kNoStore : kCacheForever);
  }

  if (auto enlarged = enlarge_cached_ancestor(*cache, source, z, x, y))
    co_return tile_response(std::move(*enlarged), kNoStore);
  co_return tile_not_found_response();
}

}  // namespace pelliton
