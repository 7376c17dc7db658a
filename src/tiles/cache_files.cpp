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
#include <cstdio>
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

bool write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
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

std::optional<std::string> read_cached_tile(const TileCache& cache, const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  // One byte of room beyond the reported size lets the end show without growing.
  std::string out(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 64 * 1024, '\0');
  size_t len = 0;
  for (;;) {
    if (len == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd.get(), out.data() + len, out.size() - len);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;  // includes a directory at the path (EISDIR)
    }
    len += static_cast<size_t>(n);
    // All that the file held when opened is in: tile files are replaced by a rename, never
    // grown in place, so this is the end (saves the read that would return 0).
    if (st.st_size > 0 && len == static_cast<size_t>(st.st_size)) break;
  }
  out.resize(len);
  if (out.empty() || is_placeholder_tile(cache.placeholder, out)) return std::nullopt;
  return out;
}

std::optional<std::string> read_cached_tile_any(const TileCache& cache, std::string_view source, std::string_view z,
                                                std::string_view x, std::string_view y) {
  for (bool pin : {true, false}) {
    if (auto t = read_cached_tile(cache, tile_path(cache.root, source, z, x, y, pin))) return t;
  }
  if (source == "naiptestnortheast") {
    for (bool pin : {true, false}) {
      if (auto t = read_cached_tile(cache, tile_path(cache.root, "naiptest", z, x, y, pin))) return t;
    }
  }
  return std::nullopt;
}

void write_cached_tile(const TileCacheRef& cache, std::string_view bytes, std::string_view source, std::string_view z,
                       std::string_view x, std::string_view y, bool pin) {
  const fs::path final_path = tile_path(cache->root, source, z, x, y, pin);
  const fs::path dir = final_path.parent_path();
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
    if (raw < 0 && errno != EEXIST) return;
  }
  if (raw < 0) return;
  Fd fd(raw);
  // Our own temporary file is removed on failure: with a name per write, leftovers would
  // otherwise pile up (below `_saved` for good, as the trim never goes there).
  if (!write_all(fd.get(), bytes) || !fd.close()) {
    ::unlink(tmp.c_str());
    return;
  }
  if (::rename(tmp.c_str(), final_path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return;
  }
  if (!pin) account(cache, bytes.size());
}

void account(const TileCacheRef& cache, uint64_t added) {
  int64_t total = cache->total_bytes.load();
  if (total >= 0) {
    total = cache->total_bytes.fetch_add(static_cast<int64_t>(added)) + static_cast<int64_t>(added);
  } else {
    // First count since start-up: what was just written is already in the tree.
    uint64_t sum = 0;
    walk(cache->root, true, [&](const WalkEntry& e) { sum += e.size; });
    total = static_cast<int64_t>(std::min<uint64_t>(sum, INT64_MAX));
    cache->total_bytes.store(total);
  }
  if (total <= kTrimThreshold) return;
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
    cache->total_bytes.store(static_cast<int64_t>(std::min<uint64_t>(sum, INT64_MAX)));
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
        const WalkEntry entry{path, sx.stx_size,
                              static_cast<int64_t>(sx.stx_mtime.tv_sec) * 1000000000 + sx.stx_mtime.tv_nsec,
                              S_ISLNK(sx.stx_mode)};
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
