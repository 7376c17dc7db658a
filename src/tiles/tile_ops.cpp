#include "tiles/tile_ops.hpp"

#include "tiles/cache_files.hpp"
#include "tiles/fetch.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <utility>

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

// One bulk save, shared by its lanes.
struct BulkSave {
  BulkSave(WindowHandle w, TileCacheRef c, std::string b, std::vector<std::string> cs, int64_t r)
      : window(std::move(w)), cache(std::move(c)), base(std::move(b)), coords(std::move(cs)), total(coords.size()),
        req_id(r) {}

  WindowHandle window;
  TileCacheRef cache;
  std::string base;
  std::vector<std::string> coords;
  std::shared_ptr<AsyncSemaphore> permits = std::make_shared<AsyncSemaphore>(bulk_save_permits);
  SharedBulkCounters counters = std::make_shared<Locked<BulkCounters>>();
  uint64_t total;
  int64_t req_id;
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
      co_await tile_download_task(save->window, std::move(save->coords[i]), save->base, save->permits,
                                  save->cache, save->counters, save->total, save->req_id);
    } catch (...) {
      // A download task that ended abnormally counts as neither failed nor without
      // imagery; the lane goes on with the next tile.
    }
  }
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

  // What the page is told was saved is on disk: one sync of the file system for the whole
  // save (a sync per tile costs far more, and would hold a worker each time). Should it
  // fail, no pinned tile of the save can be vouched for.
  if (save->pinned_fs < 0) save->pinned_fs = open_pinned_file_system(*cache);
  bool durable = true;
  if (save->pinned_fs >= 0) {
    auto job = [save] { return sync_pinned_tiles(*save->cache, save->pinned_fs); };
    durable = (co_await run_blocking(rt.blocking_executor(), std::move(job))).value_or(false);
  }
  auto [failed, no_imagery] =
      save->counters->with([](BulkCounters& c) { return std::pair{c.failed, c.no_imagery}; });
  if (!durable) {
    failed = total;
    no_imagery = 0;
  }
  emit_tile_event(window, req_id, "done",
                  object({{"failed", failed}, {"noImagery", no_imagery}, {"saved", total - failed - no_imagery}}));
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

awaitable<void> tile_download_task(WindowHandle window, std::string coord, std::string base,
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
}

}  // namespace pelliton
