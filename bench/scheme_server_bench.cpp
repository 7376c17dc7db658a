// Serving cached tiles through the scheme server.
//  (b) serve_tile of cached tiles from 8 concurrent tasks against plain open/read/close of
//      the same files on 8 threads; prints the throughput ratio (target: at least 0.8).
//  (c) with 200 downloads hanging on a loopback tile server, the time from handing a
//      request for a cached tile to the runtime until its answer (median, p99; target: p99
//      under 5 ms). Needs the test build, whose tile origins point at the loopback server.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/runtime.hpp"
#include "support/tile_server.hpp"
#include "tiles/cache_files.hpp"
#include "tiles/scheme_server.hpp"
#include "tiles/tile_cache.hpp"

namespace fs = std::filesystem;
using namespace pelliton;
using clk = std::chrono::steady_clock;

namespace {

// Sets both the number of plain-read threads and of serve tasks, so the two sides do the same
// work: each byte check expects 8 × 20000 × 15000 = 2,400,000,000 bytes.
constexpr int kThreads = 8;
// Laid out as 40 columns of 50 rows: tile i goes to x = 1000 + i / 50 and y = 2000 + i % 50, so i
// = 123 is 14/1002/2023.
constexpr int kTiles = 2000;
constexpr int kRequestsPerThread = 20000;

// A directory of its own under the temporary directory for each run, removed with an error_code so
// that a failed removal cannot throw from the destructor; main declares it before the cache, so
// the cache is destroyed first.
struct Scratch {
  fs::path dir;
  Scratch() {
    std::random_device rd;
    dir = fs::temp_directory_path() / ("pelliton-bench-" + std::to_string(rd()));
    fs::create_directories(dir);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Seeding with i makes every tile distinct but the same on every run; the size is always 15000
// bytes, which both byte checks rely on.
std::string tile_bytes(int i) {
  // Tile-sized content (about 15 KB, a typical JPEG tile); PNG signature so it is served as such.
  std::string s("\x89PNG\r\n\x1a\n", 8);
  std::mt19937 rng(static_cast<unsigned>(i));
  s.resize(15000);
  for (size_t k = 8; k < s.size(); ++k) s[k] = static_cast<char>(rng());
  return s;
}

// Returns an empty or partial string when open or read fails rather than reporting it; the
// caller's byte total is what shows a short read.
std::string read_plain(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

double seconds_since(clk::time_point t0) { return std::chrono::duration<double>(clk::now() - t0).count(); }

// Thread t starts at file t × 251 and steps through the list modulo its size, so the threads read
// different files at the same moment. For example, thread 7 begins at file 1757 and wraps to file
// 0 after 243 reads. The time includes starting and joining the threads.
double run_peer(const std::vector<std::string>& files) {
  std::atomic<size_t> bytes{0};
  auto t0 = clk::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      size_t b = 0;
      for (int i = 0; i < kRequestsPerThread; ++i) b += read_plain(files[static_cast<size_t>(t * 251 + i) % files.size()]).size();
      bytes += b;
    });
  for (auto& th : threads) th.join();
  double s = seconds_since(t0);
  if (bytes.load() != size_t{kThreads} * kRequestsPerThread * 15000) std::printf("peer read short!\n");
  return s;
}

// Takes the paths by pointer, so the coroutine frame holds no copy; the vector must outlive the
// task, which holds because run_ours waits on every future. Only answers with status 200 count
// toward the bytes.
awaitable<size_t> serve_loop(TileCacheRef cache, const std::vector<std::string>* paths, int t) {
  size_t bytes = 0;
  for (int i = 0; i < kRequestsPerThread; ++i) {
    auto r = co_await serve_tile(cache, (*paths)[static_cast<size_t>(t * 251 + i) % paths->size()]);
    if (r.status == 200) bytes += r.body.size();
  }
  co_return bytes;
}

// Spawns all tasks before waiting, so they run concurrently; the time ends when the last future is
// ready.
double run_ours(Runtime& rt, const TileCacheRef& cache, const std::vector<std::string>& paths) {
  auto t0 = clk::now();
  std::vector<std::future<size_t>> futs;
  for (int t = 0; t < kThreads; ++t)
    futs.push_back(asio::co_spawn(rt.executor(), serve_loop(cache, &paths, t), asio::use_future));
  size_t bytes = 0;
  for (auto& f : futs) bytes += f.get();
  double s = seconds_since(t0);
  if (bytes != size_t{kThreads} * kRequestsPerThread * 15000) std::printf("serve_tile short!\n");
  return s;
}

// Picks ranks by rounding: for n = 2000, p99 is element 0.99 × 1999 + 0.5 = 1979.51, truncated to
// 1979. Callers always pass at least 1000 values.
std::string percentiles(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double p) { return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))]; };
  char buf[160];
  std::snprintf(buf, sizeof buf, "n=%zu median=%.1f us p99=%.1f us max=%.1f us", v.size(), at(0.5), at(0.99),
                v.back());
  return buf;
}

// Requests run one at a time, so each latency covers the handoff to the runtime, the serve and the
// wake of this thread. The 500 µs pause keeps the requests apart.
std::vector<double> cached_latencies(Runtime& rt, const TileCacheRef& cache, const std::vector<std::string>& paths,
                                     int n) {
  std::vector<double> lat;
  for (int i = 0; i < n; ++i) {
    auto t0 = clk::now();
    auto r = asio::co_spawn(rt.executor(), serve_tile(cache, paths[static_cast<size_t>(i) % paths.size()]),
                            asio::use_future)
                 .get();
    lat.push_back(std::chrono::duration<double, std::micro>(clk::now() - t0).count());
    if (r.status != 200) std::printf("cached tile not served!\n");
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return lat;
}

}  // namespace

int main() {
  Scratch scratch;
  std::string error;
  auto cache = create_tile_cache(scratch.dir / "vytiles", PlaceholderSpec{}, HttpClient::Options{}, error);
  if (!cache) {
    std::printf("no cache: %s\n", error.c_str());
    return 1;
  }
  cache->total_bytes = 0;
  std::vector<std::string> files, paths;
  for (int i = 0; i < kTiles; ++i) {
    const std::string x = std::to_string(1000 + i / 50), y = std::to_string(2000 + i % 50);
    // The final false must match the one given to tile_path, or the recorded file paths would not
    // be the tiles just written.
    write_cached_tile(cache, tile_bytes(i), "usat", "14", x, y, false);
    files.push_back(tile_path(cache->root, "usat", "14", x, y, false).string());
    paths.push_back("/t/usat/14/" + x + "/" + y);
  }

  // (b)
  {
    Runtime rt(kThreads, 1);
    run_peer(files);  // warm the page cache and the dentries
    run_ours(rt, cache, paths);
    std::vector<double> ratios;
    double best_peer = 1e9, best_ours = 1e9;
    for (int rep = 0; rep < 9; ++rep) {  // alternating which side runs first
      double p = 0, o = 0;
      if (rep % 2) {
        o = run_ours(rt, cache, paths);
        p = run_peer(files);
      } else {
        p = run_peer(files);
        o = run_ours(rt, cache, paths);
      }
      best_peer = std::min(best_peer, p);
      best_ours = std::min(best_ours, o);
      // Both sides make the same number of requests, so peer time over our time is our throughput
      // over theirs: 2.0 s against 2.5 s gives 0.8.
      ratios.push_back(p / o);
    }
    std::sort(ratios.begin(), ratios.end());
    const double reqs = double{kThreads} * kRequestsPerThread;
    std::printf("[b] serve_tile, 8 tasks: %.0f req/s (best); open/read/close, 8 threads: %.0f files/s (best)\n",
                reqs / best_ours, reqs / best_peer);
    std::printf("[b] throughput ratio serve_tile / plain read over %zu rounds: min %.2fx, median %.2fx, max %.2fx "
                "(target >= 0.8x)\n",
                ratios.size(), ratios.front(), ratios[ratios.size() / 2], ratios.back());
  }

  // (c)
  auto port = test::TileServer::configured_port();
  // An empty port means this build's origins are not the loopback server, so the hanging downloads
  // of (c) cannot be set up.
  if (!port) {
    std::printf("[c] skipped: this build's tile origins are not a loopback server (use the test build)\n");
    return 0;
  }
  {
    Runtime rt;
    test::TileServer server(*port);
    server.set_default(test::TileResponse::hang());
    // Reused round-robin: 1000 requests visit each of the 200 tiles five times, and 2000 requests
    // visit each ten times.
    const std::vector<std::string> sample(paths.begin(), paths.begin() + 200);
    auto before = cached_latencies(rt, cache, sample, 1000);
    for (int i = 0; i < 200; ++i)  // uncached tiles: each request's fetch downloads, and hangs
      asio::co_spawn(rt.executor(), serve_tile(cache, "/t/usat/15/" + std::to_string(i) + "/7"), asio::detached);
    // The result of the wait is not checked; the printed counts show how many downloads actually
    // hang.
    test::wait_until([&] { return server.hanging() >= 200; }, std::chrono::seconds(10));
    std::printf("[c] downloads in flight: %zu handed to the client, %zu held by the server\n",
                cache->client->live_transfers(), server.hanging());
    auto during = cached_latencies(rt, cache, sample, 2000);
    std::printf("[c] cached tile, no downloads:        %s\n", percentiles(before).c_str());
    std::printf("[c] cached tile, 200 downloads hang:  %s (target p99 < 5000 us)\n", percentiles(during).c_str());
    // Teardown order: the client before the runtime its tasks await; the aborted downloads
    // end their requests.
    cache->client->shutdown();
  }
  return 0;
}
