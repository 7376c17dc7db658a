/*
 * Exercises serve_tile, which turns a scheme request path into a tile response, against a cache in
 * a scratch directory and the loopback tile server that TileFetchTest supplies. Each test plants
 * files at ordinary or pinned paths or scripts the server's answer for a target, then checks the
 * status, the exact header list and the body. Some also check how many requests reached the server
 * and which files the cache holds afterwards. A tile served from the cache or a download carries a
 * year-long cache-control, an enlargement of an ancestor carries no-store, and anything that
 * cannot be served is a bare 404 with only the CORS header.
 */
#include "tiles/scheme_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "tiles/overzoom.hpp"
#include "tiles/tile_fetch_fixture.hpp"

namespace pelliton::testing {
namespace {

using test::TileResponse;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Every pixel's colour depends on its position, so a crop of one quadrant gives a different body
// from another quadrant or from the whole tile. The JPEG's other blue value and flipped rows keep
// the two images apart.
const std::string kPng = make_png(256, 256, [](uint32_t x, uint32_t y) {
  return Rgba{static_cast<uint8_t>(x), static_cast<uint8_t>(y), 30, 255};
});
const std::string kJpeg = make_jpeg(256, 256, [](uint32_t x, uint32_t y) {
  return Rgba{static_cast<uint8_t>(x), static_cast<uint8_t>(255 - y), 60, 255};
});

// The full header list of a successful tile in the order it is compared: type, CORS, then
// cache-control.
Headers tile_headers(const std::string& type, const std::string& cache_control) {
  return {{"content-type", type}, {"access-control-allow-origin", "*"}, {"cache-control", cache_control}};
}

class SchemeServerTest : public TileFetchTest {
 protected:
  // Runs serve_tile on the fixture's runtime and blocks until it finishes, so each test reads the
  // response synchronously.
  SchemeResponse serve(const std::string& path) { return run(serve_tile(cache_, path)); }

  // A not-found answer must carry exactly the CORS header and an empty body; `what` labels the
  // failing path in the message.
  void expect_not_found(const SchemeResponse& r, const std::string& what) {
    EXPECT_EQ(r.status, 404) << what;
    EXPECT_EQ(r.headers, (Headers{{"access-control-allow-origin", "*"}})) << what;
    EXPECT_TRUE(r.body.empty()) << what;
  }
};

// The shared not-found response, checked on its own and without a cache.
TEST(TileNotFound, IsA404WithOnlyTheCorsHeader) {
  auto r = tile_not_found_response();
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.headers, (Headers{{"access-control-allow-origin", "*"}}));
  EXPECT_TRUE(r.body.empty());
}

// The leading t segment is optional, repeated and trailing slashes are collapsed, a query or
// fragment after the last number is dropped, and the relative form without a leading slash also
// works.
TEST_F(SchemeServerTest, CachedTileInEveryPathForm) {
  write_file(ordinary("usat", "5", "10", "12"), kPng);
  for (const char* path : {"/t/usat/5/10/12", "/usat/5/10/12", "//t//usat/5/10/12/", "/t/usat/5/10/12?v=3&x=/a/b",
                           "usat/5/10/12", "/t/usat/5/10/12#frag"}) {
    auto r = serve(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.headers, tile_headers("image/png", "max-age=31536000")) << path;
    EXPECT_EQ(r.body, kPng) << path;
  }
  // Zero requests shows that every form was answered from the planted file.
  EXPECT_EQ(server().total_requests(), 0u);
}

TEST_F(SchemeServerTest, DownloadedTileIsServedAndCached) {
  // The served type comes from the body's first bytes and not from the upstream header, so a JPEG
  // body labelled image/png is served as image/jpeg.
  server().set(target("etopo", "6", "7", "8"), TileResponse::ok(kJpeg, "image/png"));  // type header ignored
  auto r = serve("/t/etopo/6/7/8");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers, tile_headers("image/jpeg", "max-age=31536000"));
  EXPECT_EQ(r.body, kJpeg);
  // The download is written to the ordinary path for the same source and coordinates.
  EXPECT_EQ(read_file(ordinary("etopo", "6", "7", "8")), kJpeg);
}

// Wrong prefix, wrong segment count, percent escapes, dot segments and traversal attempts are
// rejected before any fetch. They leave the cache tree empty even though the server would answer
// every target.
TEST_F(SchemeServerTest, PathsOfAnotherShapeAre404WithoutFetch) {
  server().set_default(TileResponse::ok(kPng));
  for (const char* path : {"/x/usat/5/10/12", "/t/usat/5/10", "/t/usat/5/10/12/13", "/", "", "/t", "/t/t/usat/5/10/12",
                           "/t/us%61t/5/10/12", "/t/../5/10/12", "/usat/../10/12", "/usat/5/../12",
                           "/t/usat/5/10/..", "/t/../../../../etc/passwd", "/usat/5/10/12%2f", "/t/usat/5/1%30/12"}) {
    expect_not_found(serve(path), path);
  }
  EXPECT_EQ(server().total_requests(), 0u);
  EXPECT_TRUE(files_in_cache().empty());
}

// With only four segments the leading t is read as the source name, which is not a known source,
// so the answer is a 404 without a fetch.
TEST_F(SchemeServerTest, FourSegmentsStartingWithTTakeTAsTheSource) {
  server().set_default(TileResponse::ok(kPng));
  expect_not_found(serve("/t/5/10/12"), "/t/5/10/12");
  EXPECT_EQ(server().total_requests(), 0u);
}

// A 404 answer whose body is the placeholder image marks the tile as having no imagery. The
// response is built from the z 4 parent (10 / 2 = 5, 13 / 2 = 6) at offset (10 % 2, 13 % 2) = (0,
// 1), one level down, and is sent as no-store.
TEST_F(SchemeServerTest, NoImageryTileIsServedAsAnEnlargementThatIsNotStored) {
  server().set(target("usat", "5", "10", "13"), TileResponse::with_status(404, test_placeholder_image()));
  server().set(target("usat", "4", "5", "6"), TileResponse::ok(kJpeg));
  auto r = serve("/t/usat/5/10/13");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers, tile_headers("image/jpeg", "no-store"));
  EXPECT_EQ(r.body, render_overzoom(kJpeg, 1, 0, 1));
  // The parent itself is an ordinary tile with imagery.
  auto parent = serve("/t/usat/4/5/6");
  // Asked for directly, the parent is served with the normal long-lived header.
  EXPECT_EQ(parent.headers, tile_headers("image/jpeg", "max-age=31536000"));
}

TEST_F(SchemeServerTest, AncestorSearchEnlargesTheNearestCachedAncestor) {
  // z 14 tile (x 9001, y 5003); its z 11 ancestor is (1125, 625); nothing at z 13 or z 12.
  write_file(ordinary("usat", "11", "1125", "625"), kJpeg);
  auto r = serve("/t/usat/14/9001/5003");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers, tile_headers("image/jpeg", "no-store"));
  // Three levels up divides by 8, so the offset inside the ancestor is (9001 % 8, 5003 % 8) = (1,
  // 3).
  EXPECT_EQ(r.body, render_overzoom(kJpeg, 3, 9001 % 8, 5003 % 8));
  // The fetch asked the service for the tile itself; the search asked nothing.
  EXPECT_EQ(server().targets(), (std::vector<std::string>{target("usat", "14", "9001", "5003")}));
  // Only the planted ancestor is in the cache: the enlargement is not written, and the failed
  // fetch left no file.
  EXPECT_EQ(files_in_cache(), (std::vector<std::string>{"usat/11/1125/625.tile"}));
}

// The z 11 tile is nine levels above z 20, one more than the search covers, so z 20 is not found
// while z 19, eight levels away, is enlarged from it.
TEST_F(SchemeServerTest, AncestorSearchStopsAfterEightLevels) {
  write_file(ordinary("usat", "11", "0", "0"), kJpeg);
  expect_not_found(serve("/t/usat/20/0/0"), "z 20");
  // Eight levels up from z 19 is z 11.
  EXPECT_EQ(serve("/t/usat/19/0/0").body, render_overzoom(kJpeg, 8, 0, 0));
}

// At z 0 there is no ancestor to try. With both copies of the z 0 tile present the PNG is
// enlarged, and offset (5, 2) is the tile's own x and y because both are below 2^3 = 8.
TEST_F(SchemeServerTest, AncestorSearchReachesZoomZeroAndNotBeyond) {
  expect_not_found(serve("/t/usat/0/0/0"), "z 0");
  write_file(pinned("usat", "0", "0", "0"), kPng);
  write_file(ordinary("usat", "0", "0", "0"), kJpeg);  // the pinned copy wins
  auto r = serve("/t/usat/3/5/2");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers, tile_headers("image/png", "no-store"));
  EXPECT_EQ(r.body, render_overzoom(kPng, 3, 5, 2));
}

// The z 9 file is not a decodable image, so the search passes over it and continues to z 8. From z
// 10 (100, 121), two levels up gives (25, 30) at offset (100 % 4, 121 % 4) = (0, 1).
TEST_F(SchemeServerTest, AncestorThatIsNoImageIsSkipped) {
  write_file(ordinary("esat", "9", "50", "60"), "GIF89a not really an image");
  write_file(ordinary("esat", "8", "25", "30"), kPng);
  auto r = serve("/esat/10/100/121");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, render_overzoom(kPng, 2, 0, 1));
}

// A miss for naiptestnortheast also searches ancestors filed under naiptest, while
// naiptestsoutheast gets no such fallback. At z 5, (4, 7) maps to (2, 3) at z 4 with offset (0,
// 1).
TEST_F(SchemeServerTest, AncestorSearchUsesTheOlderSourceName) {
  write_file(ordinary("naiptest", "4", "2", "3"), kPng);
  auto r = serve("/t/naiptestnortheast/5/4/7");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, render_overzoom(kPng, 1, 0, 1));
  expect_not_found(serve("/t/naiptestsoutheast/5/4/7"), "southeast");
}

// A plus sign before the zoom skips the download but the ancestor search still runs, so +5/10/13
// is enlarged from z 4 (5, 6) with no request. A bare plus, a minus sign, a doubled plus and a
// sign on x are all 404.
TEST_F(SchemeServerTest, PlusSignedZoomSkipsTheFetchButStillSearchesAncestors) {
  server().set_default(TileResponse::ok(kPng));
  write_file(ordinary("usat", "4", "5", "6"), kPng);
  auto r = serve("/t/usat/+5/10/13");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers, tile_headers("image/png", "no-store"));
  EXPECT_EQ(r.body, render_overzoom(kPng, 1, 0, 1));
  EXPECT_EQ(server().total_requests(), 0u);
  for (const char* path : {"/t/usat/+/10/13", "/t/usat/-5/10/13", "/t/usat/++5/10/13", "/t/usat/5/+-10/13"})
    expect_not_found(serve(path), path);
}

// Twenty digits fail the coordinate check before any fetch. 4294967296 has ten digits, so it
// passes the check and is requested, but it exceeds 32 bits, which leaves exactly one request
// counted.
TEST_F(SchemeServerTest, NumbersOutOfRangeAre404) {
  write_file(ordinary("usat", "0", "0", "0"), kPng);
  expect_not_found(serve("/t/usat/1/99999999999999999999/0"), "twenty nines");
  expect_not_found(serve("/t/usat/4294967296/0/0"), "z above 32 bits");  // ten digits: fetched, then unparsable
  EXPECT_EQ(server().total_requests(), 1u);
}

// In these cases a body of at least four bytes starting with 0x89 and 'P' is image/png, and every
// other body, WebP and GIF signatures included, is image/jpeg.
TEST_F(SchemeServerTest, ContentTypeFollowsTheFirstBytes) {
  struct Case {
    std::string body, type;
  };
  const Case cases[] = {
      {std::string("\x89PNG"), "image/png"},
      {std::string("\x89P\x00\x00", 4), "image/png"},
      {std::string("\x89PN"), "image/jpeg"},  // too short
      {std::string("\x89Q\x00\x00", 4), "image/jpeg"},
      {std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), "image/jpeg"},
      {"GIF89a", "image/jpeg"},
      {"x", "image/jpeg"},
  };
  // Each case uses its own y, so every body is stored in its own cache file.
  int y = 0;
  for (const auto& c : cases) {
    const std::string ys = std::to_string(y++);
    write_file(ordinary("ehill", "3", "1", ys), c.body);
    auto r = serve("/t/ehill/3/1/" + ys);
    EXPECT_EQ(r.status, 200) << c.type;
    EXPECT_EQ(r.headers, tile_headers(c.type, "max-age=31536000")) << ys;
    EXPECT_EQ(r.body, c.body);
  }
}

// A plain 404 and a 500 both mean nothing was downloaded, and with no ancestor cached the answer
// is a 404.
TEST_F(SchemeServerTest, NothingToBeHadIs404) {
  expect_not_found(serve("/t/usat/5/10/12"), "nothing cached, service 404");
  server().set(target("usat", "5", "10", "12"), TileResponse::with_status(500, kPng));
  expect_not_found(serve("/t/usat/5/10/12"), "service 500");
}

// The cache's directory, or the one it lives in, made anew while the program runs: reads
// find what writes put in the new tree, never what the old one held.
TEST_F(SchemeServerTest, ReadsAndWritesFollowAReplacedCacheDirectory) {
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    std::function<void(const fs::path& app, const fs::path& root)> replace;
  };
  const Case cases[] = {
      {"parent renamed away and made again",
       [](const fs::path& app, const fs::path&) {
         fs::rename(app, fs::path(app).concat(".old"));
         fs::create_directories(app);
       }},
      {"parent removed and made again",
       [](const fs::path& app, const fs::path&) {
         fs::remove_all(app);
         fs::create_directories(app);
       }},
      {"root renamed away and made again",
       [](const fs::path&, const fs::path& root) {
         fs::rename(root, fs::path(root).concat(".old"));
         fs::create_directories(root);
       }},
      {"root removed and made again", [](const fs::path&, const fs::path& root) {
         fs::remove_all(root);
         fs::create_directories(root);
       }},
  };
  // The download target for 5/10/13 is set for every case, so in each case it lands in whichever
  // tree exists after the replacement.
  server().set(target("usat", "5", "10", "13"), TileResponse::ok(kJpeg));
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case builds a fresh cache under its own app directory, so a tree replaced in one case
    // cannot affect the next.
    const fs::path app = dir_.path() / ("app" + std::to_string(n++));
    std::string error;
    auto cache = create_tile_cache(app / "vytiles", test_placeholder_spec(), {}, error);
    ASSERT_TRUE(cache) << error;
    auto serve_from = [&](const std::string& path) { return run(serve_tile(cache, path)); };

    // An ordinary and a pinned PNG both exist in the old tree. Because the JPEG is served after
    // the replacement, neither old copy is read any more.
    ASSERT_TRUE(write_cached_tile(cache, kPng, "usat", "5", "10", "12", false));
    ASSERT_TRUE(write_cached_tile(cache, kPng, "usat", "5", "10", "12", true));
    EXPECT_EQ(serve_from("/t/usat/5/10/12").body, kPng);

    // Replaces either the app directory that holds the cache root or the root itself, by rename or
    // by removal.
    c.replace(app, cache->root);
    // The write must succeed even though the directories below the root are gone.
    ASSERT_TRUE(write_cached_tile(cache, kJpeg, "usat", "5", "10", "12", false));
    auto r = serve_from("/t/usat/5/10/12");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers, tile_headers("image/jpeg", "max-age=31536000"));
    EXPECT_EQ(r.body, kJpeg);

    // A tile downloaded into the new tree is found there: served again without a download.
    const size_t before = server().total_requests();
    EXPECT_EQ(serve_from("/t/usat/5/10/13").body, kJpeg);
    EXPECT_EQ(serve_from("/t/usat/5/10/13").body, kJpeg);
    // Exactly one more request across the two serves: the first downloads and stores the tile, and
    // the second reads the stored file.
    EXPECT_EQ(server().total_requests(), before + 1);
    EXPECT_EQ(read_file(tile_path(cache->root, "usat", "5", "10", "13", false)), kJpeg);
  }
}

}  // namespace
}  // namespace pelliton::testing
