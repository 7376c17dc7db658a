// The fields of a tiles message (op, reqId, base, coords) as the page could send them, fed
// to tile_op_task: it must never crash, must answer each of the four operations with
// exactly one final "done" (and nothing else at all for any other op), and must never
// touch a file outside the cache root.
//
// The fuzz build points the tile services at a closed loopback port, so fetches fail at
// once; the target refuses to start when the build's tile origins are not loopback.
#include "build_config.hpp"
#include "support/recording_window.hpp"
#include "common/runtime.hpp"
#include "platform/page_window.hpp"
#include "tiles/tile_cache.hpp"
#include "tiles/tile_ops.hpp"

#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace pelliton;

using Window = test::RecordingWindow;

// sandbox/outside, sandbox/a/outside, and the cache root sandbox/a/b/vytiles: whatever a
// message does, the sandbox outside the root must look exactly like this afterwards.
fs::path sandbox;
fs::path root;
Runtime* runtime = nullptr;
TileCacheRef cache;

std::set<std::string> outside_root() {
  std::set<std::string> seen;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(sandbox, fs::directory_options::none, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path() == root) {
      it.disable_recursion_pending();
      continue;
    }
    seen.insert(fs::relative(it->path(), sandbox).string());
  }
  return seen;
}

const std::set<std::string> expected_outside{"a", "a/b", "a/outside", "outside"};

void seed() {
  // A pinned and an ordinary tile, so that release and clear have something to move.
  fs::create_directories(root / "_saved" / "usat" / "3" / "2");
  fs::create_directories(root / "usat" / "3" / "2");
  std::ofstream(root / "_saved" / "usat" / "3" / "2" / "1.tile") << "pinned";
  std::ofstream(root / "usat" / "3" / "2" / "5.tile") << "ordinary";
}

const std::array<const char*, 6> ops{"info", "clear", "release", "cache", "Cache", ""};
const std::array<const char*, 6> bases{"usat", "esat", "naiptest", "naiptestnortheast", "..", "_saved"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (const char* origin : {build::national_map_origin, build::world_origin, build::mosaic_origin}) {
    if (std::string_view(origin).rfind("http://127.", 0) != 0) {
      std::fprintf(stderr, "tile origin %s is not loopback: configure the fuzz build with scripts/test-origins\n",
                   origin);
      std::abort();
    }
  }
  sandbox = fs::temp_directory_path() / ("tiles-message-fuzz-" + std::to_string(::getpid()));
  root = sandbox / "a" / "b" / "vytiles";
  fs::create_directories(root);
  std::ofstream(sandbox / "outside") << "x";
  std::ofstream(sandbox / "a" / "outside") << "x";
  std::string error;
  HttpClient::Options options;
  options.timeout = std::chrono::milliseconds(2000);
  cache = create_tile_cache(root, PlaceholderSpec{}, options, error);
  if (!cache) {
    std::fprintf(stderr, "http client: %s\n", error.c_str());
    std::abort();
  }
  runtime = new Runtime(2, 2);
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(sandbox, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::string op = in.ConsumeBool() ? ops[in.ConsumeIntegralInRange<size_t>(0, ops.size() - 1)]
                                    : in.ConsumeRandomLengthString(12);
  const int64_t req_id = in.ConsumeIntegral<int64_t>();
  std::string base = in.ConsumeBool() ? bases[in.ConsumeIntegralInRange<size_t>(0, bases.size() - 1)]
                                      : in.ConsumeRandomLengthString(24);
  std::vector<std::string> coords(in.ConsumeIntegralInRange<size_t>(0, 30));
  for (auto& c : coords) c = in.ConsumeRandomLengthString(32);

  seed();
  const bool known = op == "info" || op == "clear" || op == "release" || op == "cache";
  auto window = std::make_shared<Window>();
  asio::co_spawn(runtime->executor(),
                 tile_op_task(*runtime, window, cache, std::move(op), req_id, std::move(base), std::move(coords)),
                 asio::use_future)
      .get();

  const auto scripts = window->scripts();
  const std::string done_prefix =
      "window.__tileEvent && window.__tileEvent(" + std::to_string(req_id) + ",\"done\",";
  if (known ? scripts.empty() || scripts.back().rfind(done_prefix, 0) != 0 : !scripts.empty()) {
    std::fprintf(stderr, "unexpected callbacks (%zu)\n", scripts.size());
    std::abort();
  }
  for (size_t i = 0; i + 1 < scripts.size(); ++i) {
    if (scripts[i].find("\"progress\"") == std::string::npos) std::abort();
  }
  if (outside_root() != expected_outside) {
    std::fprintf(stderr, "a file outside the cache root changed\n");
    std::abort();
  }
  return 0;
}
