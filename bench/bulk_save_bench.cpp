// Bulk save ("cache" operation) of N tiles from a loopback server, for bulk_save_bench.sh,
// which times it against curl fetching the same URLs.
//
//   bulk_save_bench origin              the origin the build's "usat" tiles come from
//   bulk_save_bench prepare N DIR       writes DIR/www (the tiles as the server's files) and
//                                       DIR/urls.cfg (a curl config saving them to DIR/out_curl)
//   bulk_save_bench run N ROOT          saves the N tiles into the cache at ROOT; exit status 0
//                                       only when every tile was saved
#include "build_config.hpp"
#include "common/runtime.hpp"
#include "platform/page_window.hpp"
#include "tiles/sources.hpp"
#include "tiles/tile_cache.hpp"
#include "tiles/tile_ops.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace pelliton;

constexpr const char* source = "usat";

std::string coord(std::size_t i) {
  return "16/" + std::to_string(10000 + i % 100) + "/" + std::to_string(20000 + i / 100);
}

// The tile's URL as the fetch builds it.
std::string url_of(const std::string& c) {
  const auto a = c.find('/');
  const auto b = c.find('/', a + 1);
  return tile_url(*source_url_template(source), c.substr(0, a), c.substr(a + 1, b - a - 1), c.substr(b + 1));
}

class LastScriptWindow : public PageWindow {
 public:
  const std::string& label() const override { return label_; }
  void eval(std::string script) override {
    std::lock_guard lk(m_);
    ++count_;
    last_ = std::move(script);
  }
  std::string last() const {
    std::lock_guard lk(m_);
    return last_;
  }

 private:
  std::string label_ = "main";
  mutable std::mutex m_;
  std::size_t count_ = 0;
  std::string last_;
};

int prepare(std::size_t n, const fs::path& dir) {
  const std::string origin = build::national_map_origin;
  std::mt19937 rng(42);
  // A handful of distinct bodies of typical tile size (about 15 KB).
  std::vector<std::string> bodies(8);
  for (auto& b : bodies) {
    b.resize(14000 + rng() % 2000);
    for (auto& ch : b) ch = static_cast<char>(rng());
  }
  std::ofstream cfg(dir / "urls.cfg");
  fs::create_directories(dir / "out_curl");
  for (std::size_t i = 0; i < n; ++i) {
    const std::string url = url_of(coord(i));
    if (url.rfind(origin, 0) != 0) {
      std::fprintf(stderr, "unexpected url %s\n", url.c_str());
      return 1;
    }
    const fs::path file = dir / "www" / url.substr(origin.size() + 1);
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bodies[i % bodies.size()];
    cfg << "url = \"" << url << "\"\noutput = \"" << (dir / "out_curl" / (std::to_string(i) + ".tile")).string()
        << "\"\n";
  }
  return cfg.good() ? 0 : 1;
}

int run(std::size_t n, const fs::path& root) {
  Runtime rt;  // before the cache: its client goes first (teardown order)
  std::string error;
  auto cache = create_tile_cache(root, error);
  if (!cache) {
    std::fprintf(stderr, "http client: %s\n", error.c_str());
    return 1;
  }
  std::vector<std::string> coords;
  coords.reserve(n);
  for (std::size_t i = 0; i < n; ++i) coords.push_back(coord(i));

  auto window = std::make_shared<LastScriptWindow>();
  asio::co_spawn(rt.executor(), tile_op_task(rt, window, cache, "cache", 1, source, std::move(coords)),
                 asio::use_future)
      .get();
  const std::string expected = "window.__tileEvent && window.__tileEvent(1,\"done\",{\"failed\":0,\"noImagery\":0,\"saved\":" +
                               std::to_string(n) + "})";
  if (window->last() != expected) {
    std::fprintf(stderr, "bulk save incomplete: %s\n", window->last().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "origin" && argc == 2) {
    std::printf("%s\n", build::national_map_origin);
    return 0;
  }
  if ((cmd == "prepare" || cmd == "run") && argc == 4) {
    const std::size_t n = std::strtoull(argv[2], nullptr, 10);
    return cmd == "prepare" ? prepare(n, argv[3]) : run(n, argv[3]);
  }
  std::fprintf(stderr, "usage: %s origin | prepare N DIR | run N ROOT\n", argv[0]);
  return 2;
}
