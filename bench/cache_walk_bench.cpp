// The count job's walk of a 200,000-file cache tree against
// `find TREE -type f -printf '%s\n'` over the same tree, in the same run. Prints the ratio
// of the medians (target: at most 1.0).
//   cache_walk_bench [tree directory] [repetitions]
// The tree (sparse files, no data blocks) is built on first use under the temporary
// directory and reused by later runs.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tiles/cache_jobs.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kFiles = 200000;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void make_files(const fs::path& dir, int n, std::mt19937& rng) {
  fs::create_directories(dir);
  std::uniform_int_distribution<int> size(200, 60000);
  for (int y = 0; y < n; ++y) {
    auto p = dir / (std::to_string(y) + ".tile");
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::ftruncate(fd, size(rng)) != 0) {
      std::perror(p.c_str());
      std::exit(1);
    }
    ::close(fd);
  }
}

// Shaped like a real cache: 180,000 ordinary tiles of two sources over four zoom levels,
// 100 per column directory, and 20,000 saved ones.
void build_tree(const fs::path& root) {
  const fs::path marker = root / ".complete";
  if (fs::exists(marker)) return;
  std::fprintf(stderr, "building %llu files under %s...\n", static_cast<unsigned long long>(kFiles), root.c_str());
  fs::remove_all(root);
  std::mt19937 rng(42);
  for (const char* src : {"usat", "esat"}) {
    for (auto [z, columns] : {std::pair{12, 100}, {13, 200}, {14, 300}, {15, 300}}) {
      for (int x = 0; x < columns; ++x) make_files(root / src / std::to_string(z) / std::to_string(1000 + x), 100, rng);
    }
  }
  for (const char* src : {"usat", "esat"}) {
    for (int x = 0; x < 100; ++x) make_files(root / "_saved" / src / "14" / std::to_string(8000 + x), 100, rng);
  }
  std::ofstream(marker) << "";
}

double run_find(const fs::path& root) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string tree = root.string();
  char find[] = "find", type[] = "-type", f[] = "f", printf_[] = "-printf", format[] = "%s\n";
  char* argv[] = {find, tree.data(), type, f, printf_, format, nullptr};
  auto t0 = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, "find", &actions, nullptr, argv, environ) != 0) {
    std::perror("find");
    std::exit(1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  double t = ms_since(t0);
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "find failed\n");
    std::exit(1);
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path root = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "pelliton-walk-bench-tree";
  const int reps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
  build_tree(root);
  auto cache = std::make_shared<pelliton::TileCache>(root, nullptr);

  // Warm the directory caches for both, then alternate which goes first.
  run_find(root);
  pelliton::CacheCount counted = pelliton::count_cache(cache);
  if (counted.count != kFiles + 1) {  // the tree's files and its marker
    std::fprintf(stderr, "walk counted %llu entries, expected %llu\n", static_cast<unsigned long long>(counted.count),
                 static_cast<unsigned long long>(kFiles + 1));
    return 1;
  }
  std::vector<double> find_ms, walk_ms;
  for (int r = 0; r < reps; ++r) {
    for (int k = 0; k < 2; ++k) {
      if ((k + r) % 2 == 0) {
        find_ms.push_back(run_find(root));
      } else {
        auto t0 = Clock::now();
        counted = pelliton::count_cache(cache);
        walk_ms.push_back(ms_since(t0));
      }
    }
  }
  const double f = median(find_ms), w = median(walk_ms);
  std::printf("cache walk (count job), %llu entries, %d repetitions, medians:\n",
              static_cast<unsigned long long>(counted.count), reps);
  std::printf("  find -type f -printf '%%s\\n'  %8.2f ms\n", f);
  std::printf("  count_cache                  %8.2f ms\n", w);
  std::printf("  ratio count_cache / find     %8.2f (target <= 1.00)\n", w / f);
  return 0;
}
