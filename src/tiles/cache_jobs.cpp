#include "tiles/cache_jobs.hpp"
#include "tiles/posix_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "tiles/cache_files.hpp"
#include "tiles/sources.hpp"

namespace pelliton {

namespace fs = std::filesystem;

namespace {

// Opens a directory itself, never through a link.
DirPtr open_dir_nofollow(int parent, const char* name) { return open_dir_at(parent, name, O_NOFOLLOW); }

// Removes everything below an open directory, going on past whatever cannot be removed.
// Links are removed as links. Each directory's names are read in full before any is
// removed, so that removal cannot make the listing skip entries.
void remove_below(DirPtr top) {
  struct Frame {
    DirPtr dir;
    std::vector<std::pair<std::string, bool>> names;  // name, listed as a directory
    size_t next = 0;
    std::string name_in_parent;
  };
  auto list = [](Frame& f) {
    while (const dirent* e = ::readdir(f.dir.get())) {
      const char* n = e->d_name;
      if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
      f.names.emplace_back(n, e->d_type == DT_DIR);
    }
  };
  std::vector<Frame> stack;
  stack.push_back(Frame{std::move(top), {}, 0, {}});
  list(stack.back());
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.names.size()) {
      std::string name = std::move(f.name_in_parent);
      stack.pop_back();
      if (!stack.empty()) ::unlinkat(::dirfd(stack.back().dir.get()), name.c_str(), AT_REMOVEDIR);
      continue;
    }
    const auto& [name, listed_dir] = f.names[f.next++];
    const int fd = ::dirfd(f.dir.get());
    if (!listed_dir && (::unlinkat(fd, name.c_str(), 0) == 0 || errno != EISDIR)) continue;
    DirPtr child = open_dir_nofollow(fd, name.c_str());
    if (!child) {
      ::unlinkat(fd, name.c_str(), 0);  // a link or file after all
      continue;
    }
    Frame next{std::move(child), {}, 0, name};
    stack.push_back(std::move(next));
    list(stack.back());
  }
}

// Opens the directory `names` below `dir`, one component at a time and never through a link,
// creating missing ones when `create` is set. -1 when a component is missing (and not
// created), is not a directory, or is a link.
int open_dir_below(int dir, std::initializer_list<std::string_view> names, bool create) {
  int fd = ::openat(dir, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (std::string_view name : names) {
    if (fd < 0) return -1;
    const std::string n(name);
    int next = ::openat(fd, n.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create && (::mkdirat(fd, n.c_str(), 0777) == 0 || errno == EEXIST)) {
      next = ::openat(fd, n.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    ::close(fd);
    fd = next;
  }
  return fd;
}

// "z/x/y" with exactly three parts, each 1 to 10 ASCII digits.
std::optional<std::array<std::string_view, 3>> split_tile_text(std::string_view text) {
  std::array<std::string_view, 3> parts;
  for (size_t i = 0; i < 3; ++i) {
    size_t slash = text.find('/');
    if ((slash == std::string_view::npos) != (i == 2)) return std::nullopt;
    parts[i] = text.substr(0, slash);
    if (!is_coordinate_text(parts[i])) return std::nullopt;
    if (i < 2) text.remove_prefix(slash + 1);
  }
  return parts;
}

}  // namespace

CacheCount count_cache(const TileCacheRef& cache) {
  CacheCount out;
  walk(cache->root, false, [&](const WalkEntry& e) {
    ++out.count;
    out.bytes += e.size;
  });
  return out;
}

void clear_cache(const TileCacheRef& cache) {
  const fs::path& root = cache->root;
  struct stat st {};
  if (::lstat(root.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      if (DirPtr top = open_dir_nofollow(AT_FDCWD, root.c_str())) remove_below(std::move(top));
      ::rmdir(root.c_str());
    } else {
      ::unlink(root.c_str());  // a link in root's place goes, not what it points to
    }
  }
  std::error_code ec;
  fs::create_directories(root, ec);
  cache->total_bytes.store(0);
}

uint64_t release_pinned(const TileCacheRef& cache, std::string_view base, const std::vector<std::string>& coords) {
  if (!is_known_source(base)) return 0;
  uint64_t released = 0;
  uint64_t bytes = 0;
  // Every step goes relative to directories opened below the root without following a link,
  // and acts on the entry itself: a link in the tree, as a tile or in a tile's directories,
  // never leads the release to a file outside the cache.
  const int root = ::open(cache->root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return 0;
  for (const std::string& text : coords) {
    auto parts = split_tile_text(text);
    if (!parts) continue;
    const auto& [z, x, y] = *parts;
    const std::string name = std::string(y) + ".tile";
    const int pinned_dir = open_dir_below(root, {"_saved", base, z, x}, false);
    if (pinned_dir < 0) continue;
    struct stat st {};
    int ordinary_dir = -1;
    if (::fstatat(pinned_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      ordinary_dir = open_dir_below(root, {base, z, x}, true);
    }
    bool moved = false;
    if (ordinary_dir >= 0) {
      ::unlinkat(ordinary_dir, name.c_str(), 0);
      moved = ::renameat(pinned_dir, name.c_str(), ordinary_dir, name.c_str()) == 0;
    }
    if (moved) {
      // Only its last-write time goes back to the epoch, so that the next trim takes it
      // before any other ordinary tile; a link's own time, never its target's.
      struct timespec times[2];
      times[0].tv_sec = 0;
      times[0].tv_nsec = UTIME_OMIT;
      times[1].tv_sec = 0;
      times[1].tv_nsec = 0;
      ::utimensat(ordinary_dir, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
      ++released;
      bytes += static_cast<uint64_t>(st.st_size);
    }
    if (ordinary_dir >= 0) ::close(ordinary_dir);
    ::close(pinned_dir);
  }
  ::close(root);
  if (released > 0) account(cache, bytes);
  return released;
}

}  // namespace pelliton
