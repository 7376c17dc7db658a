#include "tiles/tile_ops.hpp"

#include "tiles/cache_files.hpp"
#include "tiles/fetch.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <utility>

#include "tiles/tile_numbers.hpp"

namespace pelliton {

namespace {

struct TileCoord {
  std::string z, x, y;
};

// "z/x/y" split at every '/', empty pieces kept: exactly three pieces or nothing. The
// pieces themselves are checked by the fetch.
std::optional<TileCoord> split_coord(std::string_view text) {
  const auto a = text.find('/');
  if (a == std::string_view::npos) return std::nullopt;
  const auto b = text.find('/', a + 1);
  if (b == std::string_view::npos || text.find('/', b + 1) != std::string_view::npos) return std::nullopt;
  return TileCoord{std::string(text.substr(0, a)), std::string(text.substr(a + 1, b - a - 1)),
                   std::string(text.substr(b + 1))};
}

Json object(std::initializer_list<std::pair<const char*, Json>> fields) {
  Json o = Json::object();
  for (const auto& [k, v] : fields) o[k] = v;
  return o;
}

awaitable<void> info_op(Runtime& rt, const WindowHandle& window, const TileCacheRef& cache, int64_t req_id,
                        CacheJobs jobs) {
  // Jobs are named before the co_await: see run_blocking.
  auto job = [cache, f = jobs.count] { return f(cache); };
  auto counted = co_await run_blocking(rt.blocking_executor(), std::move(job));
  const CacheCount c = counted.value_or(CacheCount{});
  emit_tile_event(window, req_id, "done", object({{"bytes", c.bytes}, {"count", c.count}}));
}

awaitable<void> clear_op(Runtime& rt, const WindowHandle& window, const TileCacheRef& cache, int64_t req_id,
                         CacheJobs jobs) {
  // Reported the same whether or not the job completed.
  auto job = [cache, f = jobs.clear] { f(cache); };
  co_await run_blocking(rt.blocking_executor(), std::move(job));
  emit_tile_event(window, req_id, "done", object({{"ok", true}}));
}

awaitable<void> release_op(Runtime& rt, const WindowHandle& window, const TileCacheRef& cache, int64_t req_id,
                           std::string base, std::vector<std::string> coords, CacheJobs jobs) {
  auto job = [cache, f = jobs.release, base = std::move(base), coords = std::move(coords)] {
    return f(cache, base, coords);
  };
  auto released = co_await run_blocking(rt.blocking_executor(), std::move(job));
  emit_tile_event(window, req_id, "done", object({{"released", released.value_or(0)}}));
}

// What one listed tile of a bulk save came to, kept until the save ends: which pinned copy it
// counts on and whether the save wrote that copy. Small, as a large area lists tens of
// thousands of tiles.
struct SavedTile {
  // Failed until the tile's task says otherwise: a task that ends abnormally saved nothing.
  FetchResult::Kind kind = FetchResult::Kind::failed;
  bool wrote = false;
  uint32_t ancestor_levels = 0;  // no imagery: the pinned ancestor is this many zoom levels up
};

// One bulk save, shared by its lanes.
struct BulkSave {
  BulkSave(WindowHandle w, TileCacheRef c, std::string b, std::vector<std::string> cs, int64_t r)
      : window(std::move(w)), cache(std::move(c)), base(std::move(b)), coords(std::move(cs)), total(coords.size()),
        req_id(r), tiles(coords.size()) {}

  WindowHandle window;
  TileCacheRef cache;
  std::string base;
  std::vector<std::string> coords;
  std::shared_ptr<AsyncSemaphore> permits = std::make_shared<AsyncSemaphore>(bulk_save_permits);
  SharedBulkCounters counters = std::make_shared<Locked<BulkCounters>>();
  uint64_t total;
  int64_t req_id;
  std::vector<SavedTile> tiles;      // by index in `coords`; each written by the lane that ran it
  std::atomic<std::size_t> next{0};  // the next coordinate to take
  // The file system the save pins to, open from its start to its sync (-1: none yet).
  int pinned_fs = open_pinned_file_system(*cache);

  ~BulkSave() {
    if (pinned_fs >= 0) ::close(pinned_fs);
  }
  BulkSave(const BulkSave&) = delete;
  BulkSave& operator=(const BulkSave&) = delete;
};

// Runs the download tasks of a bulk save one after another, taking the next coordinate of
// the list each time. Six lanes run a save: the same tiles fetch at a time as with one
// spawned task per coordinate waiting for its permit, without a task, a wake-up and about
// 3 KB held per listed tile (a large area lists tens of thousands).
awaitable<void> bulk_save_lane(std::shared_ptr<BulkSave> save) {
  for (;;) {
    const std::size_t i = save->next.fetch_add(1, std::memory_order_relaxed);
    if (i >= save->coords.size()) co_return;
    try {
      const FetchResult r = co_await tile_download_task(save->window, save->coords[i], save->base, save->permits,
                                                        save->cache, save->counters, save->total, save->req_id);
      const bool wrote = r.kind == FetchResult::Kind::pinned || r.ancestor_written;
      save->tiles[i] = SavedTile{r.kind, wrote, r.ancestor_levels};
    } catch (...) {
      // A download task that ended abnormally (an aborted request, a client shut down, no
      // memory) saved nothing it can vouch for: its tile stays failed, and the lane goes on.
    }
  }
}

// The pinned tile that a listed tile counts on: the tile itself, or for a tile without
// imagery its pinned ancestor. Nothing when there is none (the chain reached zoom 0).
std::optional<TileCoord> pinned_tile_of(std::string_view coord, const SavedTile& t) {
  auto c = split_coord(coord);
  if (!c || t.kind != FetchResult::Kind::no_imagery) return c;
  const auto z = parse_unsigned<uint32_t>(c->z);
  const auto x = parse_unsigned<uint64_t>(c->x);
  const auto y = parse_unsigned<uint64_t>(c->y);
  const uint32_t up = t.ancestor_levels;
  if (up == 0 || !z || !x || !y || up > *z) return std::nullopt;
  auto shifted = [up](uint64_t n) { return up >= 64 ? uint64_t{0} : n >> up; };
  return TileCoord{std::to_string(*z - up), std::to_string(shifted(*x)), std::to_string(shifted(*y))};
}

struct SaveCounts {
  uint64_t saved = 0;
  uint64_t no_imagery = 0;
};

// The end of a bulk save, on the blocking pool: one sync of the file system for the whole
// save (a sync per tile costs far more), then what is on disk. A tile counts as saved, or as
// without imagery, only while its pinned copy is there after the sync: a clear or a release
// that ran meanwhile may have taken it. Should the sync fail, no pinned tile of the save can
// be vouched for, and what the save wrote is disowned so that the next save downloads it and
// syncs it again instead of finding it pinned.
SaveCounts settle(BulkSave& save) {
  TileCache& cache = *save.cache;
  if (save.pinned_fs < 0) save.pinned_fs = open_pinned_file_system(cache);
  // No file system to open: the cache root is missing, so nothing was written to sync.
  const bool durable = save.pinned_fs < 0 || sync_pinned_tiles(cache, save.pinned_fs);
  SaveCounts counts;
  for (std::size_t i = 0; i < save.tiles.size(); ++i) {
    const SavedTile& t = save.tiles[i];
    if (t.kind != FetchResult::Kind::pinned && t.kind != FetchResult::Kind::already_pinned &&
        t.kind != FetchResult::Kind::no_imagery)
      continue;
    const bool no_imagery = t.kind == FetchResult::Kind::no_imagery;
    const auto pinned = pinned_tile_of(save.coords[i], t);
    if (!durable) {
      if (pinned && t.wrote) disown_pinned_copy(cache, save.base, pinned->z, pinned->x, pinned->y);
      continue;
    }
    if (pinned) {
      if (!has_pinned_copy(cache, save.base, pinned->z, pinned->x, pinned->y)) continue;
      if (t.wrote) vouch_for_pinned_copy(cache, save.base, pinned->z, pinned->x, pinned->y);
    }
    ++(no_imagery ? counts.no_imagery : counts.saved);
  }
  return counts;
}

awaitable<void> cache_op(Runtime& rt, const WindowHandle& window, const TileCacheRef& cache, int64_t req_id,
                         std::string base, std::vector<std::string> coords) {
  const uint64_t total = coords.size();
  if (total == 0) {
    emit_tile_event(window, req_id, "done", object({{"failed", 0}, {"saved", 0}}));
    co_return;
  }
  // Permits and counters belong to this operation alone: two saves never share them.
  auto save = std::make_shared<BulkSave>(window, cache, std::move(base), std::move(coords), req_id);
  std::vector<JoinHandle<void>> lanes;
  lanes.reserve(bulk_save_permits);
  for (std::size_t i = 0; i < std::min<uint64_t>(bulk_save_permits, total); ++i) {
    lanes.push_back(spawn(rt.executor(), bulk_save_lane(save)));
  }
  for (auto& lane : lanes) co_await lane.join();
  lanes.clear();

  // What the page is told was saved is on disk: counted there after the sync. A job that
  // fails to complete vouches for nothing.
  auto job = [save] { return settle(*save); };
  const SaveCounts c = (co_await run_blocking(rt.blocking_executor(), std::move(job))).value_or(SaveCounts{});
  emit_tile_event(window, req_id, "done",
                  object({{"failed", total - c.saved - c.no_imagery}, {"noImagery", c.no_imagery}, {"saved", c.saved}}));
}

}  // namespace

void emit_tile_event(const WindowHandle& window, int64_t req_id, std::string_view type, const Json& data) {
  if (!window) return;
  std::string script = "window.__tileEvent && window.__tileEvent(";
  script += std::to_string(req_id);
  script += ',';
  script += json_string_value(type);
  script += ',';
  script += json_text(data);
  script += ')';
  try {
    window->eval(std::move(script));
  } catch (...) {
    // A callback that cannot be handed over is dropped; the operation goes on.
  }
}

awaitable<void> tile_op_task(Runtime& rt, WindowHandle window, TileCacheRef cache, std::string op, int64_t req_id,
                             std::string base, std::vector<std::string> coords, CacheJobs jobs) {
  if (op == "info") {
    co_await info_op(rt, window, cache, req_id, jobs);
  } else if (op == "clear") {
    co_await clear_op(rt, window, cache, req_id, jobs);
  } else if (op == "release") {
    co_await release_op(rt, window, cache, req_id, std::move(base), std::move(coords), jobs);
  } else if (op == "cache") {
    co_await cache_op(rt, window, cache, req_id, std::move(base), std::move(coords));
  }
  // Any other op, other letter case included, gets no answer at all.
}

awaitable<FetchResult> tile_download_task(WindowHandle window, std::string coord, std::string base,
                                   std::shared_ptr<AsyncSemaphore> permits, TileCacheRef cache,
                                   SharedBulkCounters counters, uint64_t total, int64_t req_id) {
  // Held until the task ends, through its progress callback; even a malformed coordinate
  // waits for one.
  SemaphorePermit permit = co_await permits->acquire();

  FetchResult result;
  if (auto c = split_coord(coord)) {
    result = co_await fetch_tile(cache, base, std::move(c->z), std::move(c->x), std::move(c->y), true);
  }

  const auto [done, failed] = counters->with([&](BulkCounters& c) {
    ++c.done;
    if (result.kind == FetchResult::Kind::failed) {
      ++c.failed;
    } else if (result.kind == FetchResult::Kind::no_imagery) {
      ++c.no_imagery;
    }
    return std::pair{c.done, c.failed};
  });

  // Built after the lock is gone, so progress callbacks of one save may be handed over
  // out of order; the operation's "done" still follows all of them.
  if (done % 12 == 0 || done == total) {
    emit_tile_event(window, req_id, "progress", object({{"done", done}, {"failed", failed}, {"total", total}}));
  }
  co_return result;
}

}  // namespace pelliton
