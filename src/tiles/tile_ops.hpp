#pragma once
// The tiles channel: one task per page message ("info", "clear", "release", "cache"),
// answering through window.__tileEvent in the page that posted it. A bulk save ("cache")
// runs one download task per listed tile, at most six of them fetching at a time: six
// lanes spawned on the runtime each run the next tile's task until the list is done. Its
// final "done" counts as saved only the tiles whose pinned copy is on disk after its sync.
#include "common/async_semaphore.hpp"
#include "common/json_text.hpp"
#include "common/runtime.hpp"
#include "platform/page_window.hpp"
#include "tiles/cache_jobs.hpp"
#include "tiles/fetch.hpp"
#include "tiles/tile_cache.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pelliton {

// Progress of one bulk save, shared by the operation and its download tasks. What the final
// "done" reports is settled from the disk instead (see `tile_op_task`).
struct BulkCounters {
  uint64_t done = 0;        // download tasks that have counted themselves, whatever the outcome
  uint64_t failed = 0;      // tiles not obtained
  uint64_t no_imagery = 0;  // tiles the service has no imagery for
};
using SharedBulkCounters = std::shared_ptr<Locked<BulkCounters>>;

// Download tasks of one bulk save that may fetch at once.
inline constexpr std::size_t bulk_save_permits = 6;

// The maintenance jobs an operation runs on the blocking pool. The real ones by default;
// replaceable so that the reply to a failed job can be shown.
struct CacheJobs {
  CacheCount (*count)(const TileCacheRef&) = count_cache;
  void (*clear)(const TileCacheRef&) = clear_cache;
  uint64_t (*release)(const TileCacheRef&, std::string_view, const std::vector<std::string>&) = release_pinned;
};

// Hands "window.__tileEvent && window.__tileEvent(reqId,type,data)" to the window's page.
// Failures to hand it over are dropped.
void emit_tile_event(const WindowHandle& window, int64_t req_id, std::string_view type, const Json& data);

// One tiles message. Blocking jobs go to the runtime's blocking pool, download tasks to
// its workers. An op other than the four names ends at once without a callback.
awaitable<void> tile_op_task(Runtime& rt, WindowHandle window, TileCacheRef cache, std::string op,
                             int64_t req_id, std::string base, std::vector<std::string> coords,
                             CacheJobs jobs = {});

// One tile of a bulk save: waits for a permit of its save, pins the tile, counts it and
// reports progress on every twelfth tile and on the last one. Run by the save's lanes, which
// keep its result for the end of the save.
awaitable<FetchResult> tile_download_task(WindowHandle window, std::string coord, std::string base,
                                   std::shared_ptr<AsyncSemaphore> permits, TileCacheRef cache,
                                   SharedBulkCounters counters, uint64_t total, int64_t req_id);

}  // namespace pelliton
