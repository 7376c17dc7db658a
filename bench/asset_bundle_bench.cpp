// Looking up the largest file of the embedded asset bundle against its peer in the same
// run: one BrotliDecoderDecompress of the same stream into a buffer allocated beforehand,
// which is the least any lookup must do. Prints min, median and max of the paired ratios
// (target: at most 1.5x), and how much the program grows per MiB of dist/.
//   asset_bundle_bench [rounds]
#include <benchmark/benchmark.h>
#include <brotli/decode.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "manifest/asset_bundle.hpp"

namespace {

double now_us() {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
  const pelliton::AssetBundle& bundle = pelliton::embedded_asset_bundle();
  if (bundle.entries.empty()) {
    std::printf("the bundle is empty\n");
    return 1;
  }
  const pelliton::AssetEntry& largest = *std::max_element(
      bundle.entries.begin(), bundle.entries.end(), [](const auto& a, const auto& b) { return a.size < b.size; });

  std::vector<uint8_t> buffer(largest.size);
  auto peer = [&] {
    size_t n = buffer.size();
    BrotliDecoderDecompress(largest.stored.size(), reinterpret_cast<const uint8_t*>(largest.stored.data()), &n,
                            buffer.data());
    benchmark::DoNotOptimize(buffer.data());
  };
  auto ours = [&] { benchmark::DoNotOptimize(bundle.lookup(largest.path)); };

  // Each round times the peer, ours, and the peer again back to back, so drift on a shared
  // machine cancels out.
  const int iters = std::max(1, static_cast<int>(20'000'000 / std::max<uint64_t>(largest.size, 1)));
  for (int i = 0; i < iters; ++i) peer(), ours();
  std::vector<double> ratios, peer_us, ours_us;
  for (int k = 0; k < rounds; ++k) {
    const double t0 = now_us();
    for (int i = 0; i < iters; ++i) peer();
    const double t1 = now_us();
    for (int i = 0; i < iters; ++i) ours();
    const double t2 = now_us();
    for (int i = 0; i < iters; ++i) peer();
    const double t3 = now_us();
    const double p = ((t1 - t0) + (t3 - t2)) / 2 / iters, o = (t2 - t1) / iters;
    peer_us.push_back(p);
    ours_us.push_back(o);
    ratios.push_back(o / p);
  }
  std::sort(ratios.begin(), ratios.end());
  std::sort(peer_us.begin(), peer_us.end());
  std::sort(ours_us.begin(), ours_us.end());
  const size_t mid = ratios.size() / 2;
  std::printf("lookup %.*s (%llu bytes, %zu stored): peer %.1f us, lookup %.1f us\n",
              static_cast<int>(largest.path.size()), largest.path.data(),
              static_cast<unsigned long long>(largest.size), largest.stored.size(), peer_us[mid], ours_us[mid]);
  std::printf("  ratio lookup / BrotliDecoderDecompress  min %.2fx  median %.2fx  max %.2fx (target <= 1.50x)\n",
              ratios.front(), ratios[mid], ratios.back());

  // What the table adds to the program: the streams, the paths, the entries, the slots
  // and the hashes.
  uint64_t content = 0, table = bundle.slots.size_bytes() + bundle.entries.size_bytes();
  for (const auto& e : bundle.entries) {
    content += e.size;
    table += e.stored.size() + 1 + e.path.size() + 1;
  }
  for (const auto h : bundle.hashes) table += h.size() + 1 + sizeof h;
  std::printf("  %zu files, %.2f MiB in dist/, %.2f MiB in the program: %.3f MiB per MiB of dist/\n",
              bundle.entries.size(), static_cast<double>(content) / (1 << 20), static_cast<double>(table) / (1 << 20),
              static_cast<double>(table) / static_cast<double>(std::max<uint64_t>(content, 1)));
  return 0;
}
