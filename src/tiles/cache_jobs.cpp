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
  for (const std::string& text : coords) {
    auto parts = split_tile_text(text);
    if (!parts) continue;
    const auto& [z, x, y] = *parts;
    const fs::path pinned = tile_path(cache->root, base, z, x, y, true);
    struct stat st {};
    if (::stat(pinned.c_str(), &st) != 0) continue;
    const fs::path ordinary = tile_path(cache->root, base, z, x, y, false);
    std::error_code ec;
    fs::create_directories(ordinary.parent_path(), ec);
    ::unlink(ordinary.c_str());
    if (::rename(pinned.c_str(), ordinary.c_str()) != 0) continue;
    // Neither created nor truncated: only its last-write time goes back to the epoch, so
    // that the next trim takes it before any other ordinary tile.
    // Without blocking: a FIFO renamed out of `_saved` must not hold the job in open(2).
    int fd = ::open(ordinary.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) {
      struct timespec times[2];
      times[0].tv_sec = 0;
      times[0].tv_nsec = UTIME_OMIT;
      times[1].tv_sec = 0;
      times[1].tv_nsec = 0;
      ::futimens(fd, times);
      ::close(fd);
    }
    ++released;
    bytes += static_cast<uint64_t>(st.st_size);
  }
  if (released > 0) account(cache, bytes);
  return released;
}

}  // namespace pelliton
