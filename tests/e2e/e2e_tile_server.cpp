// The loopback tile server as a process of its own, for the end-to-end tests and the shell
// benchmarks: every ".../tile/{z}/{y}/{x}" target below zoom 16 gets a 256 x 256 PNG whose
// colour and grid tell z, x and y apart on a screenshot; zoom 16 and above get 404, so the
// page sees enlargements there. Listens on the port the build's tile origins point at
// (or the one given), prints "ready <port>" and serves until its standard input closes.
//
//   e2e_tile_server [port] [--slow-from-zoom Z MS]
//
// --slow-from-zoom answers tiles at zoom Z and above after MS milliseconds, so that a bulk
// save takes long enough for its progress to be seen.
//
// Lines on its standard input steer it while it runs, as a service that goes away would:
//   fail   every tile request gets 503 from now on
//   serve  tiles are served again
//   count  prints "requests <n>": the requests received so far
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "support/tile_server.hpp"
#include "tiles/tile_images.hpp"

using namespace pelliton;

namespace {

struct TileAddress {
  unsigned z = 0, x = 0, y = 0;
};

std::optional<TileAddress> address_of(std::string_view target) {
  const auto at = target.find("/tile/");
  if (at == std::string_view::npos) return std::nullopt;
  TileAddress a;
  if (std::sscanf(std::string(target.substr(at)).c_str(), "/tile/%u/%u/%u", &a.z, &a.y, &a.x) != 3) {
    return std::nullopt;
  }
  return a;
}

std::optional<std::string> tile_for(const TileAddress& a) {
  const unsigned z = a.z, x = a.x, y = a.y;
  if (z >= 16) return std::nullopt;
  const uint8_t r = static_cast<uint8_t>(40 + (x * 53) % 160), g = static_cast<uint8_t>(60 + (y * 97) % 150),
                b = static_cast<uint8_t>(90 + z * 10);
  return testing::make_png(256, 256, [&](uint32_t px, uint32_t py) -> testing::Rgba {
    if (px < 2 || py < 2) return {20, 20, 20, 255};  // tile border
    if ((px / 32 + py / 32) % 2) return {r, g, b, 255};
    return {static_cast<uint8_t>(r + 30), static_cast<uint8_t>(g + 30), b, 255};
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<uint16_t> port = test::TileServer::configured_port();
  unsigned slow_zoom = ~0u;
  std::chrono::milliseconds slow_delay{0};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--slow-from-zoom" && i + 2 < argc) {
      slow_zoom = static_cast<unsigned>(std::atoi(argv[i + 1]));
      slow_delay = std::chrono::milliseconds(std::atoi(argv[i + 2]));
      i += 2;
    } else if (!arg.empty() && arg[0] != '-') {
      port = static_cast<uint16_t>(std::atoi(argv[i]));
    } else {
      std::fprintf(stderr, "usage: e2e_tile_server [port] [--slow-from-zoom Z MS]\n");
      return 2;
    }
  }
  if (!port) {
    std::fprintf(stderr, "the build's tile origins are not a loopback server\n");
    return 2;
  }
  std::atomic<bool> failing{false};  // outlives the server, whose thread reads it
  test::TileServer server(*port);
  server.set_handler([&failing, slow_zoom, slow_delay](std::string_view target)
                         -> std::optional<test::TileResponse> {
    if (failing) return test::TileResponse::empty(503);
    const auto address = address_of(target);
    auto png = address ? tile_for(*address) : std::nullopt;
    if (!png) return test::TileResponse::empty(404);
    auto response = test::TileResponse::ok(std::move(*png));
    if (address->z >= slow_zoom) response = std::move(response).after(slow_delay);
    return response;
  });
  std::printf("ready %u\n", static_cast<unsigned>(server.port()));
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "fail") {
      failing = true;
    } else if (line == "serve") {
      failing = false;
    } else if (line == "count") {
      std::printf("requests %zu\n", server.total_requests());
      std::fflush(stdout);
    }
  }
  return 0;
}
