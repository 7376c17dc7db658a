#pragma once
// The tile cache on disk: where each tile lives, reading and writing tile files, the
// placeholder check, the byte accounting of the ordinary tiles with its trim, and the
// directory walk that the accounting, the trim and the count job share.
//
// Every file operation here ignores its errors: a tile that cannot be read is not there,
// a tile that cannot be written is not cached.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tiles/tile_cache.hpp"

namespace pelliton {

// A trim starts when the total of the ordinary tiles becomes strictly greater than this...
inline constexpr int64_t kTrimThreshold = 2147483648;  // 2 GiB
// ...and deletes the oldest files until the total is at most this.
inline constexpr int64_t kTrimTarget = 1610612736;  // 1.5 GiB

// root[/_saved]/source/z/x/<y>.tile. Touches no disk; callers pass only a known source name
// and checked coordinate texts, so no component carries a separator.
std::filesystem::path tile_path(const std::filesystem::path& root, std::string_view source, std::string_view z,
                                std::string_view x, std::string_view y, bool pin);

// True exactly for the service's placeholder image: its length, then its MD5 digest.
bool is_placeholder_tile(const PlaceholderSpec& spec, std::string_view bytes);

// Which copies of a tile a read looks at, in this order.
enum class TileCopies { pinned, ordinary, pinned_then_ordinary };

// How `read_cached_tile` reads. Designated initialisers name the options at each call.
struct TileRead {
  TileCopies copies = TileCopies::pinned_then_ordinary;
  // For `naiptestnortheast`: then the same copies of the tile under its earlier name `naiptest`.
  bool earlier_name = false;
  // A copy is taken as it stands once it opens as a regular file, empty or the placeholder
  // included; otherwise only a tile is taken (neither empty nor the placeholder).
  bool as_stored = false;
};

// The one way to read a tile: the first copy that `read` takes, or nothing. Every copy is
// opened by its full path below `root` at the time of the read, as writes, syncs and jobs
// go, so all of them act on the directory that the path names now, also after it was
// replaced. Opens never block and only regular files are read: a FIFO or a device at a tile
// path is neither waited for nor read. Never deletes or changes a file.
std::optional<std::string> read_cached_tile(const TileCache& cache, std::string_view source, std::string_view z,
                                            std::string_view x, std::string_view y, TileRead read);

// Stores a tile through a temporary file of its own beside the target and a rename, so
// readers and concurrent writers of the same tile never see a torn file. Ordinary tiles
// are accounted. True when the tile file is in place; on failure no temporary file stays.
// Browsing ignores the result; a bulk save counts a pinned tile that was not written as failed.
bool write_cached_tile(const TileCacheRef& cache, std::string_view bytes, std::string_view source, std::string_view z,
                       std::string_view x, std::string_view y, bool pin);

// Whether the tile's pinned copy is on disk: a non-empty regular file at its pinned path (a
// link there is none). A bulk save counts a tile as saved only when this holds at its end.
bool has_pinned_copy(const TileCache& cache, std::string_view source, std::string_view z, std::string_view x,
                     std::string_view y);

// For a pinned copy that a bulk save wrote before its sync failed: removes it, so that the
// next save downloads and syncs it again. One that cannot be removed is marked instead (see
// `TileCache::unsynced_pins`) until a later save has written and synced it.
void disown_pinned_copy(TileCache& cache, std::string_view source, std::string_view z, std::string_view x,
                        std::string_view y);
// A save that wrote the pinned copy and synced it lifts such a mark.
void vouch_for_pinned_copy(TileCache& cache, std::string_view source, std::string_view z, std::string_view x,
                           std::string_view y);
// Whether the pinned copy carries that mark: the pinning fetch then takes it for missing.
bool is_unsynced_pin(TileCache& cache, std::string_view source, std::string_view z, std::string_view x,
                     std::string_view y);

// What a bulk save's pinned tiles are written to: the file system of `_saved` (or of the
// root while `_saved` does not exist yet), opened at the start of the save so that its sync
// reports every write-back error since. Creates nothing; -1 when neither exists.
int open_pinned_file_system(const TileCache& cache);
// Writes out all that the file system of `fd` holds in memory (the save's pinned tiles, their
// directories and names among it); true when that succeeded, no write-back failed since
// `fd` was opened, and the cache's path still names a directory on that file system (a
// drive mounted again meanwhile took the later writes elsewhere). Blocks: run it on the
// blocking pool.
bool sync_pinned_tiles(const TileCache& cache, int fd);

// Adds new ordinary content to the total (counting the tree first if it has not been
// counted since start-up; while one writer counts, the others go on without waiting) and starts a trim on a thread of its own when the total passes
// the threshold and no trim runs.
void account(const TileCacheRef& cache, uint64_t added);

// One file of the ordinary tree as the trim sees it.
struct CacheEntry {
  std::filesystem::path path;
  uint64_t size = 0;
  int64_t modified = 0;  // last-write time, nanoseconds since the Unix epoch
};

// Deletes the oldest ordinary files until the total is at most the target, then stores the
// remaining total and clears `trimming`. Started only by `account`.
void trim(TileCacheRef cache);

// One entry as the directory listing reports it (the entry itself, links not followed).
struct WalkEntry {
  const std::string& path;  // the walked directory joined with the entry's name; valid during the call only
  uint64_t size;            // bytes
  int64_t modified;         // last-write time, nanoseconds since the Unix epoch, saturated
  bool is_link;
};

using WalkVisitor = std::function<void(const WalkEntry&)>;

// Visits every non-directory below `directory`, depth first in listing order. Links of any
// kind are reported like files and never entered. With `skip_saved`, every directory named
// exactly `_saved`, at any depth, is skipped with everything below it. A directory that
// cannot be listed contributes nothing.
void walk(const std::filesystem::path& directory, bool skip_saved, const WalkVisitor& visitor);

}  // namespace pelliton
