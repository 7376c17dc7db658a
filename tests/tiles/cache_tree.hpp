#pragma once
// A scratch cache tree for the tile-cache tests: files of any size (sparse, so that
// gigabyte totals cost nothing) with chosen last-write times.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "tiles/tile_cache.hpp"

namespace pelliton::testing {

namespace fs = std::filesystem;

inline constexpr int64_t kMiB = 1024 * 1024;
inline constexpr int64_t kGiB = 1024 * kMiB;

class ScratchDir {
 public:
  ScratchDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("pelliton-cache-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets the last-write time (seconds since the Unix epoch) of a file or of a link itself.
inline void set_mtime(const fs::path& p, int64_t seconds, int64_t nanos = 0) {
  struct timespec ts[2];
  ts[0].tv_sec = 0;
  ts[0].tv_nsec = UTIME_OMIT;
  ts[1].tv_sec = seconds;
  ts[1].tv_nsec = nanos;
  ::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

inline int64_t mtime_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return -1;
  return st.st_mtim.tv_sec;
}

// A sparse file of `size` bytes: listings report the full size, the disk holds nothing.
inline void make_sparse(const fs::path& p, int64_t size, int64_t mtime_seconds = -1) {
  fs::create_directories(p.parent_path());
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("create " + p.string());
  int rc = ::ftruncate(fd, size);
  ::close(fd);
  if (rc != 0) throw std::runtime_error("truncate " + p.string());
  if (mtime_seconds >= 0) set_mtime(p, mtime_seconds);
}

inline void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string out;
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) out.append(buf, static_cast<size_t>(in.gcount()));
  return out;
}

// Waits for a running trim (if any) to clear its flag; false if it never did.
inline bool wait_trim_done(TileCache& cache) {
  for (int i = 0; i < 3000; ++i) {
    if (!cache.trimming.with([](bool& t) { return t; })) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

inline bool is_trimming(TileCache& cache) {
  return cache.trimming.with([](bool& t) { return t; });
}

}  // namespace pelliton::testing
