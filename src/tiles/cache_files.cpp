#include "tiles/cache_files.hpp"
#include "tiles/posix_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

namespace pelliton {

namespace fs = std::filesystem;

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports whether the close succeeded (a failed close may mean lost data).
  bool close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool write_all(const CacheFileOps& ops, int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ops.write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// A name part that no other writer of this process, and most likely of no earlier run,
// uses: a per-process random prefix and a counter.
std::string unique_part() {
  static const uint64_t prefix = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }();
  static std::atomic<uint64_t> counter{0};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%016llx-%llx", static_cast<unsigned long long>(prefix),
                static_cast<unsigned long long>(counter.fetch_add(1, std::memory_order_relaxed)));
  return buf;
}

// Saturated at the ends of the int64 range (about the years 1677 and 2262): a file time
// beyond them still sorts as the newest or the oldest.
int64_t nanoseconds_since_epoch(const struct statx_timestamp& t) {
  constexpr int64_t kMaxSeconds = INT64_MAX / 1000000000;
  if (t.tv_sec > kMaxSeconds) return INT64_MAX;
  if (t.tv_sec < -kMaxSeconds) return INT64_MIN;
  const int64_t ns = t.tv_sec * 1000000000;
  const int64_t frac = static_cast<int64_t>(t.tv_nsec);
  if (ns > INT64_MAX - frac) return INT64_MAX;
  return ns + frac;
}

}  // namespace

fs::path tile_path(const fs::path& root, std::string_view source, std::string_view z, std::string_view x,
                   std::string_view y, bool pin) {
  fs::path p = root;
  if (pin) p /= "_saved";
  p /= source;
  p /= z;
  p /= x;
  std::string file(y);
  file += ".tile";
  p /= file;
  return p;
}

bool is_placeholder_tile(const PlaceholderSpec& spec, std::string_view bytes) {
  if (bytes.size() != spec.size) return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr) != 1) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  return hex == spec.md5_hex;
}

namespace {

// A tile's full path, built on the reader's stack: the hit path allocates nothing for it
// and nothing of it outlives the read. A path longer than PATH_MAX could not be opened, so
// it is no path at all.
class TilePathText {
 public:
  TilePathText(const fs::path& root, std::string_view source, std::string_view z, std::string_view x,
               std::string_view y, bool pin) {
    append(root.native());
    if (len_ > 0 && buf_[len_ - 1] != '/') append("/");
    if (pin) append("_saved/");
    append(source);
    append("/");
    append(z);
    append("/");
    append(x);
    append("/");
    append(y);
    append(".tile");
    if (fits_) buf_[len_] = '\0';
  }
  // Nothing when the path is too long.
  const char* c_str() const { return fits_ ? buf_ : nullptr; }

 private:
  void append(std::string_view s) {
    if (!fits_ || s.size() >= sizeof buf_ - len_) {
      fits_ = false;
      return;
    }
    std::memcpy(buf_ + len_, s.data(), s.size());
    len_ += s.size();
  }
  char buf_[PATH_MAX];
  size_t len_ = 0;
  bool fits_ = true;
};

bool names_nothing(int error) { return error == ENOENT || error == ENOTDIR; }

// The whole content of the regular file at `path`, empty included; nothing when it cannot
// be read. Opened without blocking and refused unless it is a regular file: a FIFO or a
// device at a tile path must neither hold the reading worker in open(2) nor be read without
// end. `open_error` receives the open's error number (0 when the file opened).
std::optional<std::string> read_regular(const char* path, int& open_error) {
  Fd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  open_error = fd.get() < 0 ? errno : 0;
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // One byte of room beyond the reported size lets the end show without growing.
  std::string out(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 4096, '\0');
  size_t len = 0;
  for (;;) {
    if (len == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd.get(), out.data() + len, out.size() - len);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    len += static_cast<size_t>(n);
    // All that the file held when opened is in: tile files are replaced by a rename, never
    // grown in place, so this is the end (saves the read that would return 0).
    if (st.st_size > 0 && len == static_cast<size_t>(st.st_size)) break;
  }
  out.resize(len);
  return out;
}

// One copy of a tile as `read` takes it. While pinned copies have been missing, a pinned
// copy is first looked for by a lookup that opens nothing (see `TileCache::pinned_seen`);
// any answer of that lookup but "nothing there" leaves the decision to the open.
std::optional<std::string> read_copy(const TileCache& cache, std::string_view source, std::string_view z,
                                     std::string_view x, std::string_view y, bool pin, const TileRead& read) {
  const TilePathText path(cache.root, source, z, x, y, pin);
  if (!path.c_str()) return std::nullopt;
  if (pin && !cache.pinned_seen.load(std::memory_order_relaxed)) {
    struct statx sx {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_TYPE, &sx) != 0 && names_nothing(errno)) return std::nullopt;
  }
  int open_error = 0;
  auto out = read_regular(path.c_str(), open_error);
  if (pin) {
    // Stored only on a change: the hit path of many workers then shares the line read-only.
    const bool seen = !names_nothing(open_error);
    if (cache.pinned_seen.load(std::memory_order_relaxed) != seen)
      cache.pinned_seen.store(seen, std::memory_order_relaxed);
  }
  // Empty is what a power cut leaves of a tile written shortly before; the placeholder is
  // what a service sends for no imagery. Neither is a tile.
  if (!read.as_stored && out && (out->empty() || is_placeholder_tile(cache.placeholder, *out))) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> read_cached_tile(const TileCache& cache, std::string_view source, std::string_view z,
                                            std::string_view x, std::string_view y, TileRead read) {
  auto copies_of = [&](std::string_view src) -> std::optional<std::string> {
    if (read.copies != TileCopies::ordinary) {
      if (auto t = read_copy(cache, src, z, x, y, true, read)) return t;
    }
    if (read.copies != TileCopies::pinned) return read_copy(cache, src, z, x, y, false, read);
    return std::nullopt;
  };
  if (auto t = copies_of(source)) return t;
  if (read.earlier_name && source == "naiptestnortheast") return copies_of("naiptest");
  return std::nullopt;
}

bool write_cached_tile(const TileCacheRef& cache, std::string_view bytes, std::string_view source, std::string_view z,
                       std::string_view x, std::string_view y, bool pin) {
  const fs::path final_path = tile_path(cache->root, source, z, x, y, pin);
  const fs::path dir = final_path.parent_path();
  // A clear that runs meanwhile may remove the directories between the steps (ENOENT): the
  // write then creates them again, as a download that outlives a clear must.
  for (int round = 0; round < 3; ++round) {
    std::error_code ec;
    fs::create_directories(dir, ec);

    // Each write has a temporary file of its own, created exclusively: two writers of one
    // tile (two bulk saves pinning it) then never interleave in one file, and whichever
    // rename comes last leaves a whole tile in place.
    fs::path tmp;
    int raw = -1;
    for (int attempt = 0; attempt < 8 && raw < 0; ++attempt) {
      std::string name(y);
      name += '.';
      name += unique_part();
      name += ".part";
      tmp = dir / name;
      raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (raw < 0 && errno != EEXIST) break;
    }
    if (raw < 0) {
      if (errno == ENOENT) continue;
      return false;
    }
    Fd fd(raw);
    // Our own temporary file is removed on failure: with a name per write, leftovers would
    // otherwise pile up (below `_saved` for good, as the trim never goes there).
    if (!write_all(cache->file_ops, fd.get(), bytes) || !fd.close()) {
      ::unlink(tmp.c_str());
      return false;
    }
    if (cache->file_ops.rename(tmp.c_str(), final_path.c_str()) != 0) {
      const int err = errno;
      ::unlink(tmp.c_str());
      if (err == ENOENT) continue;
      return false;
    }
    if (!pin) account(cache, bytes.size());
    return true;
  }
  return false;
}

int open_pinned_file_system(const TileCache& cache) {
  const fs::path saved = cache.root / "_saved";
  int fd = ::open(saved.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fd = ::open(cache.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd;
}

bool sync_pinned_tiles(const TileCache& cache, int fd) {
  if (fd < 0 || cache.file_ops.syncfs(fd) != 0) return false;
  // The save's writes went by path: they are on the synced file system only while the path
  // still leads there, as `open_pinned_file_system` chose it.
  struct stat synced {}, now {};
  if (::fstat(fd, &synced) != 0) return false;
  if (::stat((cache.root / "_saved").c_str(), &now) != 0 && ::stat(cache.root.c_str(), &now) != 0) return false;
  return now.st_dev == synced.st_dev;
}

bool has_pinned_copy(const TileCache& cache, std::string_view source, std::string_view z, std::string_view x,
                     std::string_view y) {
  const fs::path path = tile_path(cache.root, source, z, x, y, true);
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

void disown_pinned_copy(TileCache& cache, std::string_view source, std::string_view z, std::string_view x,
                        std::string_view y) {
  const fs::path path = tile_path(cache.root, source, z, x, y, true);
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  cache.unsynced_pins.with([&](KeySet& paths) {
    paths.insert(path.native());
    cache.any_unsynced_pins.store(true);
  });
}

void vouch_for_pinned_copy(TileCache& cache, std::string_view source, std::string_view z, std::string_view x,
                           std::string_view y) {
  if (!cache.any_unsynced_pins.load()) return;
  const fs::path path = tile_path(cache.root, source, z, x, y, true);
  cache.unsynced_pins.with([&](KeySet& paths) {
    paths.erase(path.native());
    if (paths.empty()) cache.any_unsynced_pins.store(false);
  });
}

bool is_unsynced_pin(TileCache& cache, std::string_view source, std::string_view z, std::string_view x,
                     std::string_view y) {
  if (!cache.any_unsynced_pins.load()) return false;
  const fs::path path = tile_path(cache.root, source, z, x, y, true);
  return cache.unsynced_pins.with([&](KeySet& paths) { return paths.contains(path.native()); });
}

void account(const TileCacheRef& cache, uint64_t added) {
  bool must_count = false;
  std::optional<int64_t> total = cache->total_bytes.add(added, must_count);
  if (must_count) {
    // The first count since start-up, made by this writer alone: the others go on at once.
    // What was just written is already in the tree, so it is not added again.
    uint64_t sum = 0;
    try {
      sum = cache->file_ops.count_ordinary(cache->root);
    } catch (...) {
      cache->total_bytes.first_count_failed();  // out of memory: a later write counts again
      throw;
    }
    total = cache->total_bytes.first_count_done(sum);
  }
  if (!total) return;
  if (*total <= kTrimThreshold) return;
  cache->trimming.with([&](bool& trimming) {
    if (trimming) return;
    trimming = true;
    try {
      std::thread(trim, cache).detach();
    } catch (...) {
      // No thread, no trim; a later crossing tries again.
      trimming = false;
    }
  });
}

void trim(TileCacheRef cache) {
  try {
    std::vector<CacheEntry> entries;
    uint64_t sum = 0;
    walk(cache->root, true, [&](const WalkEntry& e) {
      entries.push_back(CacheEntry{e.path, e.size, e.modified});
      sum += e.size;
    });
    std::stable_sort(entries.begin(), entries.end(),
                     [](const CacheEntry& a, const CacheEntry& b) { return a.modified < b.modified; });
    for (const CacheEntry& e : entries) {
      if (sum <= static_cast<uint64_t>(kTrimTarget)) break;
      if (::unlink(e.path.c_str()) == 0) sum -= e.size;
    }
    cache->total_bytes.store(sum);
  } catch (...) {
    // Out of memory while listing: this trim ends; the next crossing starts another.
  }
  cache->trimming.with([](bool& trimming) { trimming = false; });
}

void walk(const fs::path& directory, bool skip_saved, const WalkVisitor& visitor) {
  // Iterative and relative to each open directory: one statx per entry, no path lookups
  // from the root, no file opened, no recursion on the call stack however deep the tree.
  struct Frame {
    DirPtr dir;
    size_t path_len;
  };
  DirPtr top = open_dir_at(AT_FDCWD, directory.c_str(), 0);
  if (!top) return;
  std::string path = directory.native();
  std::vector<Frame> stack;
  stack.push_back(Frame{std::move(top), path.size()});
  const unsigned mask = STATX_TYPE | STATX_SIZE | STATX_MTIME;
  while (!stack.empty()) {
    DIR* d = stack.back().dir.get();
    const size_t base_len = stack.back().path_len;
    const dirent* e = ::readdir(d);
    if (!e) {
      stack.pop_back();
      continue;
    }
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    path.resize(base_len);
    if (path.empty() || path.back() != '/') path += '/';
    path += name;

    bool is_dir = e->d_type == DT_DIR;
    if (!is_dir) {
      struct statx sx {};
      if (::statx(::dirfd(d), name, AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC | AT_NO_AUTOMOUNT, mask, &sx) != 0) {
        continue;
      }
      is_dir = S_ISDIR(sx.stx_mode);
      if (!is_dir) {
        const WalkEntry entry{path, sx.stx_size, nanoseconds_since_epoch(sx.stx_mtime), S_ISLNK(sx.stx_mode)};
        visitor(entry);
        continue;
      }
    }
    if (skip_saved && std::string_view(name) == "_saved") continue;
    // O_NOFOLLOW: an entry swapped for a link since the listing is not entered.
    DirPtr child = open_dir_at(::dirfd(d), name, O_NOFOLLOW);
    if (!child) continue;
    stack.push_back(Frame{std::move(child), path.size()});
  }
}

}  // namespace pelliton
