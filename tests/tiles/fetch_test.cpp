/*
 * Tests fetch_tile against a loopback tile server set up by the TileFetchTest fixture. Each test
 * gives the server canned responses, fetches a tile by source, zoom, x, y and a pin flag, and then
 * checks four things: the FetchResult, the files left under the cache directory, the running
 * total_bytes, and how many requests reached the server. Browsing returns bytes and keeps ordinary
 * copies. Pinning keeps copies under _saved and answers pinned or already_pinned. A placeholder
 * image marks a tile as having no imagery, which makes the fetch enlarge or pin an ancestor.
 * Concurrent fetches of one tile meet at a shared in_flight cell.
 */
#include "tiles/fetch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tiles/overzoom.hpp"
#include "tiles/tile_fetch_fixture.hpp"

namespace pelliton {

// Lets gtest print a FetchResult in failure messages. kNames is indexed by the numeric value of
// kind, so entry i must name the enumerator whose value is i.
void PrintTo(const FetchResult& r, std::ostream* os) {
  static constexpr const char* kNames[] = {"failed", "tile", "pinned", "already_pinned", "no_imagery"};
  *os << kNames[static_cast<int>(r.kind)];
  // Only a tile result shows its byte count; the bytes of other kinds are not printed.
  if (r.kind == FetchResult::Kind::tile) *os << " of " << r.bytes.size() << " bytes";
  if (r.kind == FetchResult::Kind::no_imagery)
    *os << " (ancestor " << r.ancestor_levels << " up" << (r.ancestor_written ? ", written" : "") << ")";
}

namespace testing {
namespace {

using namespace std::chrono_literals;
using test::TileResponse;
using Result = FetchResult;
using Kind = FetchResult::Kind;

// Expected values for EXPECT_EQ, so FetchResult's own equality decides each comparison, fields
// included.
const Result kFailed = FetchResult::failure();
const Result kPinned = FetchResult::of(Kind::pinned);
const Result kAlreadyPinned = FetchResult::of(Kind::already_pinned);
Result tile(std::string bytes) { return FetchResult::of_tile(std::move(bytes)); }
// ancestor_levels counts how far up the pinned ancestor was, and ancestor_written tells whether
// this fetch wrote it. For example, the expectation is (2, true) when 3/5/6 ends at 1/1/1, and (1,
// false) when the parent was already pinned.
Result no_imagery(uint32_t ancestor_levels, bool ancestor_written) {
  Result r = FetchResult::of(Kind::no_imagery);
  r.ancestor_levels = ancestor_levels;
  r.ancestor_written = ancestor_written;
  return r;
}

// A 256 x 256 image whose red follows x and green follows y. The casts cannot wrap, since both run
// from 0 to 255. It is any real image that differs from the placeholder.
const std::string kTile = make_png(256, 256, [](uint32_t x, uint32_t y) {
  return Rgba{static_cast<uint8_t>(x), static_cast<uint8_t>(y), 90, 255};
});

// Four quadrants of distinct colours, each made of four sub-squares of distinct colours, so
// that a quarter, and a quarter of a quarter, can be told apart after enlargement.
Rgba grid_colour(uint32_t x, uint32_t y) {
  // Worked example: x = 100 gives cx = 1 and red 100. The four cells give 40, 100, 160 and 220,
  // all within a byte.
  const uint32_t cx = x / 64, cy = y / 64;  // 4 x 4 cells
  return Rgba{static_cast<uint8_t>(40 + cx * 60), static_cast<uint8_t>(40 + cy * 60), 128, 255};
}
const std::string kGrid = make_png(256, 256, grid_colour);

// Accepts a pixel of a decoded enlargement whose channels, alpha included, each lie within tol of
// the expected colour.
bool near(Rgba a, Rgba b, int tol = 6) {
  auto d = [](int p, int q) { return std::abs(p - q); };
  return d(a.r, b.r) <= tol && d(a.g, b.g) <= tol && d(a.b, b.b) <= tol && d(a.a, b.a) <= tol;
}

class FetchTest : public TileFetchTest {
 protected:
  // Runs fetch_tile on cache_ to completion. A pin of true takes the pin path and false the browse
  // path.
  Result fetch(const std::string& s, const std::string& z, const std::string& x, const std::string& y, bool pin) {
    return run(fetch_tile(cache_, s, z, x, y, pin));
  }
};

// total_bytes is seeded with 1000, so the check after the download shows that the file's size is
// added to what was there.
TEST_F(FetchTest, BrowseDownloadsCachesAsOrdinaryAndThenServesFromCache) {
  server().set(target("usat", "5", "10", "12"), TileResponse::ok(kTile));
  cache_->total_bytes = 1000;
  EXPECT_EQ(fetch("usat", "5", "10", "12", false), tile(kTile));
  EXPECT_EQ(read_file(ordinary("usat", "5", "10", "12")), kTile);
  EXPECT_FALSE(std::filesystem::exists(pinned("usat", "5", "10", "12")));
  EXPECT_EQ(cache_->total_bytes.load(), static_cast<int64_t>(1000 + kTile.size()));
  // The second browse is answered from the ordinary file: the request count stays at 1.
  EXPECT_EQ(fetch("usat", "5", "10", "12", false), tile(kTile));
  EXPECT_EQ(server().total_requests(), 1u);
  // The download's in_flight entry is removed when it finishes; a key left behind would be a cell
  // nobody releases.
  EXPECT_TRUE(cache_->in_flight.with([](auto& m) { return m.empty(); }));
}

TEST_F(FetchTest, PinDownloadsAsPinnedWithoutTouchingTheTotal) {
  server().set(target("esat", "7", "37", "49"), TileResponse::ok(kTile));
  cache_->total_bytes = 1000;
  EXPECT_EQ(fetch("esat", "7", "37", "49", true), kPinned);
  EXPECT_EQ(read_file(pinned("esat", "7", "37", "49")), kTile);
  EXPECT_FALSE(std::filesystem::exists(ordinary("esat", "7", "37", "49")));
  // Pinned bytes are not counted in total_bytes, which stays at its seeded 1000.
  EXPECT_EQ(cache_->total_bytes.load(), 1000);
  // Now pinned: the answer is empty bytes, with no request.
  EXPECT_EQ(fetch("esat", "7", "37", "49", true), kAlreadyPinned);
  EXPECT_EQ(server().total_requests(), 1u);
}

TEST_F(FetchTest, BadInputGivesNothingWithoutRequestOrFile) {
  server().set_default(TileResponse::ok(kTile));
  struct Case {
    const char *s, *z, *x, *y;
  };
  // Each case is rejected before any request or file is made: empty or over-long numbers,
  // non-digits, signs, spaces, "..", non-ASCII bytes, a source in the wrong case or with a
  // trailing space, and an empty or unknown source.
  const Case cases[] = {
      {"usat", "", "1", "1"},           {"usat", "1", "", "1"},          {"usat", "1", "1", ""},
      {"usat", "12345678901", "1", "1"}, {"usat", "1", "1a", "1"},       {"usat", "1", "1", "-1"},
      {"usat", "+1", "1", "1"},         {"usat", " 1", "1", "1"},        {"usat", "1", "1", "1 "},
      {"usat", "1", "..", "1"},         {"usat", "1", "1", "\xd9\xa1"},  {"USAT", "1", "1", "1"},
      {"usat ", "1", "1", "1"},         {"", "1", "1", "1"},             {"nosuch", "1", "1", "1"},
  };
  // Both the browse and pin paths must reject the same inputs.
  for (bool pin : {false, true})
    for (const auto& c : cases) EXPECT_EQ(fetch(c.s, c.z, c.x, c.y, pin), kFailed) << c.s << "/" << c.z << "/" << c.x << "/" << c.y;
  EXPECT_EQ(server().total_requests(), 0u);
  EXPECT_TRUE(files_in_cache().empty());
}

TEST_F(FetchTest, PinnedCopyAnswersEmptyWithoutRequest) {
  server().set_default(TileResponse::ok(kTile));
  write_file(pinned("usat", "3", "1", "2"), kTile);
  EXPECT_EQ(fetch("usat", "3", "1", "2", true), kAlreadyPinned);
  EXPECT_EQ(server().total_requests(), 0u);
  // files_in_cache lists paths relative to the cache root, with pinned copies under "_saved/".
  EXPECT_EQ(files_in_cache(), (std::vector<std::string>{"_saved/usat/3/1/2.tile"}));
}

// A FIFO at a tile path is neither waited on nor served; the download replaces it.
TEST_F(FetchTest, FifoAtATilePathIsNoTile) {
  server().set_default(TileResponse::ok(kTile));
  for (bool pin : {false, true}) {
    const auto path = pin ? pinned("usat", "6", "1", "1") : ordinary("usat", "6", "1", "1");
    std::filesystem::create_directories(path.parent_path());
    // The fetch is spawned with use_future so the test thread can give up after 10 s instead of
    // blocking on the FIFO forever.
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    auto f = asio::co_spawn(rt_.executor(), fetch_tile(cache_, "usat", "6", "1", "1", pin), asio::use_future);
    // If the fetch is stuck opening the FIFO for reading, a non-blocking open of its write end
    // lets that open return before the test fails.
    if (f.wait_for(10s) != std::future_status::ready) {
      ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK));  // let a blocked reader go
      FAIL() << "the fetch waited on a FIFO";
    }
    EXPECT_EQ(f.get(), pin ? kPinned : tile(kTile)) << pin;
    EXPECT_EQ(read_file(path), kTile) << pin;
    // Removes the ordinary copy made by the browse iteration, so the pinned iteration cannot take
    // that copy and must deal with its own FIFO.
    std::filesystem::remove(ordinary("usat", "6", "1", "1"));
  }
}

// What a power cut leaves of a tile pinned shortly before it: an empty file, which is no tile.
TEST_F(FetchTest, EmptyPinnedFileIsFetchedAgain) {
  server().set_default(TileResponse::ok(kTile));
  // An empty pinned file counts as missing: pinning downloads the tile again and replaces it.
  write_file(pinned("usat", "3", "1", "3"), "");
  EXPECT_EQ(fetch("usat", "3", "1", "3", true), kPinned);
  EXPECT_EQ(server().total_requests(), 1u);
  EXPECT_EQ(read_file(pinned("usat", "3", "1", "3")), kTile);
  EXPECT_EQ(fetch("usat", "3", "1", "3", true), kAlreadyPinned);  // pinned now
  EXPECT_EQ(server().total_requests(), 1u);
}

// A pinned placeholder with an ordinary copy beside it is replaced by that copy. There is no
// request, and total_bytes stays at 5000 because the ordinary copy remains counted.
TEST_F(FetchTest, PinnedPlaceholderIsDeletedAndTheOrdinaryCopyPinned) {
  write_file(pinned("usat", "4", "2", "2"), test_placeholder_image());
  write_file(ordinary("usat", "4", "2", "2"), kTile);
  cache_->total_bytes = 5000;
  EXPECT_EQ(fetch("usat", "4", "2", "2", true), kPinned);
  EXPECT_EQ(read_file(pinned("usat", "4", "2", "2")), kTile);
  EXPECT_EQ(read_file(ordinary("usat", "4", "2", "2")), kTile);  // the ordinary copy stays
  EXPECT_EQ(cache_->total_bytes.load(), 5000);
  EXPECT_EQ(server().total_requests(), 0u);
}

TEST_F(FetchTest, PinnedPlaceholderWithoutOrdinaryCopyIsDeletedAndDownloaded) {
  write_file(pinned("usat", "4", "2", "3"), test_placeholder_image());
  server().set(target("usat", "4", "2", "3"), TileResponse::with_status(503));
  // The placeholder is gone even though the download failed, so it is deleted before the download,
  // not after it.
  EXPECT_EQ(fetch("usat", "4", "2", "3", true), kFailed);
  EXPECT_FALSE(std::filesystem::exists(pinned("usat", "4", "2", "3")));
  EXPECT_EQ(server().requests(target("usat", "4", "2", "3")), 1u);
}

TEST_F(FetchTest, BrowseReturnsAPinnedCopyAndWritesNothing) {
  write_file(pinned("utopo", "6", "20", "21"), kTile);
  // A browse returns the pinned copy's bytes and does not duplicate them as an ordinary copy.
  EXPECT_EQ(fetch("utopo", "6", "20", "21", false), tile(kTile));
  EXPECT_EQ(files_in_cache(), (std::vector<std::string>{"_saved/utopo/6/20/21.tile"}));
  EXPECT_EQ(server().total_requests(), 0u);
}

TEST_F(FetchTest, FailedDownloadsGiveNothingAndWriteNothing) {
  struct Case {
    const char* y;
    TileResponse response;
  };
  // Failures covered: error statuses whose body is a valid PNG, an empty 200, a body cut short of
  // its announced length, and 204 No Content. None of them may be cached or marked as having no
  // imagery.
  Case cases[] = {
      {"1", TileResponse::with_status(500, kTile, "image/png")},
      {"2", TileResponse::with_status(404, kTile, "image/png")},
      {"3", TileResponse::empty(200)},
      {"4", TileResponse::truncated(kTile.substr(0, 100), kTile.size())},
      {"5", TileResponse::with_status(204)},
  };
  // The responses are moved into the server, which is why cases is not const.
  for (auto& c : cases) server().set(target("etopo", "9", "8", c.y), std::move(c.response));
  for (const char* y : {"1", "2", "3", "4", "5"}) {
    EXPECT_EQ(fetch("etopo", "9", "8", y, false), kFailed) << y;
    EXPECT_FALSE(in_no_imagery("etopo/9/8/" + std::string(y)));
  }
  EXPECT_TRUE(files_in_cache().empty());
  // Nothing is remembered of a failure: the next fetch asks again.
  EXPECT_EQ(fetch("etopo", "9", "8", "1", false), kFailed);
  EXPECT_EQ(server().requests(target("etopo", "9", "8", "1")), 2u);
}

TEST_F(FetchTest, PlaceholderMarksNoImageryAndBrowseEnlargesTheParent) {
  // Tile 5/10/13 has no imagery (404 with the placeholder); its parent 4/5/6 is an image.
  server().set(target("usat", "5", "10", "13"), TileResponse::with_status(404, test_placeholder_image()));
  // The parent of 5/10/13 is 4/5/6, halving x and y. Within it the tile is quarter (10 mod 2, 13
  // mod 2) = (0, 1), which matches render_overzoom(kGrid, 1, 0, 1).
  server().set(target("usat", "4", "5", "6"), TileResponse::ok(kGrid));
  auto got = fetch("usat", "5", "10", "13", false);
  ASSERT_TRUE(got.is_tile());
  EXPECT_EQ(got.bytes, *render_overzoom(kGrid, 1, 0, 1));
  EXPECT_TRUE(in_no_imagery("usat/5/10/13"));
  // The parent was cached as an ordinary tile; the enlargement and the placeholder nowhere.
  EXPECT_EQ(files_in_cache(), (std::vector<std::string>{"usat/4/5/6.tile"}));
  // Known now: no request for the tile again (and the parent comes from the cache).
  EXPECT_EQ(fetch("usat", "5", "10", "13", false), got);
  EXPECT_EQ(server().requests(target("usat", "5", "10", "13")), 1u);
  EXPECT_EQ(server().total_requests(), 2u);
}

TEST_F(FetchTest, PlaceholderWithSuccessStatusCountsAsNoImageryToo) {
  // A placeholder body marks no imagery even with a 200 status. Tile 1/0/1 enlarges quarter (0, 1)
  // of 0/0/0.
  server().set(target("usat", "1", "0", "1"), TileResponse::ok(test_placeholder_image()));
  server().set(target("usat", "0", "0", "0"), TileResponse::ok(kGrid));
  auto got = fetch("usat", "1", "0", "1", false);
  ASSERT_TRUE(got.is_tile());
  EXPECT_EQ(got.bytes, *render_overzoom(kGrid, 1, 0, 1));
  EXPECT_TRUE(in_no_imagery("usat/1/0/1"));
}

TEST_F(FetchTest, TileAndParentWithoutImageryGiveTheGrandparentsQuarterOfAQuarter) {
  // Tile 7/13/6: parent 6/6/3, grandparent 5/3/1. Within the grandparent the tile is the
  // cell (13 mod 4, 6 mod 4) = (1, 2) of a 4 x 4 grid.
  server().set(target("esat", "7", "13", "6"), TileResponse::with_status(404, test_placeholder_image()));
  server().set(target("esat", "6", "6", "3"), TileResponse::with_status(404, test_placeholder_image()));
  server().set(target("esat", "5", "3", "1"), TileResponse::ok(kGrid));
  auto got = fetch("esat", "7", "13", "6", false);
  ASSERT_TRUE(got.is_tile());
  auto img = decode_png(got.bytes);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 256u);
  EXPECT_EQ(img->height, 256u);
  // The centre of cell (1, 2) is (96, 160), which gives cx = 1, cy = 2 and colour (100, 160, 128).
  const Rgba want = grid_colour(1 * 64 + 32, 2 * 64 + 32);
  // Both the centre and a point near a corner must show the one cell, because that sixteenth of
  // the grandparent fills the whole 256 x 256 result.
  EXPECT_TRUE(near(img->at(128, 128), want));
  EXPECT_TRUE(near(img->at(20, 230), want));
  EXPECT_TRUE(in_no_imagery("esat/7/13/6"));
  EXPECT_TRUE(in_no_imagery("esat/6/6/3"));
  // Neither placeholder nor the enlargement is stored; only the grandparent is cached.
  EXPECT_EQ(files_in_cache(), (std::vector<std::string>{"esat/5/3/1.tile"}));
}

TEST_F(FetchTest, LeadingZerosAreKeptForTheTileAndPlainForItsParent) {
  // "07", "0037" and "049" are read as 7, 37 and 49. The parent is 6/18/24 (37 / 2 = 18, 49 / 2 =
  // 24) and the quarter is (1, 1).
  server().set(target("usat", "07", "0037", "049"), TileResponse::with_status(404, test_placeholder_image()));
  server().set(target("usat", "6", "18", "24"), TileResponse::ok(kGrid));
  auto got = fetch("usat", "07", "0037", "049", false);
  ASSERT_TRUE(got.is_tile());
  EXPECT_EQ(got.bytes, *render_overzoom(kGrid, 1, 1, 1));
  // The no_imagery key keeps the text as requested, zeros included, not the plain numbers.
  EXPECT_TRUE(in_no_imagery("usat/07/0037/049"));
  EXPECT_FALSE(in_no_imagery("usat/7/37/49"));
  // The tile request keeps the leading zeros, while the parent's request is built from plain
  // numbers.
  EXPECT_EQ(server().targets(),
            (std::vector<std::string>{target("usat", "07", "0037", "049"), target("usat", "6", "18", "24")}));
}

TEST_F(FetchTest, BrowseAtZoomZeroWithoutImageryGivesNothing) {
  server().set(target("usat", "0", "0", "0"), TileResponse::with_status(404, test_placeholder_image()));
  // Zoom 0 has no parent to enlarge, so the browse fails after its single request.
  EXPECT_EQ(fetch("usat", "0", "0", "0", false), kFailed);
  EXPECT_EQ(server().total_requests(), 1u);
}

TEST_F(FetchTest, PinAtZoomZeroWithoutImageryAnswersNWithoutAskingForAParent) {
  server().set(target("usat", "0", "0", "0"), TileResponse::with_status(404, test_placeholder_image()));
  EXPECT_EQ(fetch("usat", "0", "0", "0", true), no_imagery(0, false));
  // The repeat is answered from the no_imagery set, without a second request.
  EXPECT_EQ(fetch("usat", "0", "0", "0", true), no_imagery(0, false));
  EXPECT_EQ(server().total_requests(), 1u);
  EXPECT_TRUE(files_in_cache().empty());
}

TEST_F(FetchTest, PinWithoutImageryPinsTheNearestAncestorWithImagery) {
  server().set(target("usat", "3", "5", "6"), TileResponse::with_status(404, test_placeholder_image()));
  server().set(target("usat", "2", "2", "3"), TileResponse::ok(test_placeholder_image()));
  server().set(target("usat", "1", "1", "1"), TileResponse::ok(kTile));
  // 3/5/6 and its parent 2/2/3 are placeholders (one with a 404, one with a 200), so the
  // grandparent 1/1/1, two levels up, is pinned and written.
  EXPECT_EQ(fetch("usat", "3", "5", "6", true), no_imagery(2, true));
  EXPECT_EQ(files_in_cache(), (std::vector<std::string>{"_saved/usat/1/1/1.tile"}));
  EXPECT_TRUE(in_no_imagery("usat/3/5/6"));
  EXPECT_TRUE(in_no_imagery("usat/2/2/3"));
}

TEST_F(FetchTest, PinWithoutImageryWhoseParentIsPinnedOrFails) {
  server().set(target("usat", "3", "5", "6"), TileResponse::with_status(404, test_placeholder_image()));
  write_file(pinned("usat", "2", "2", "3"), kTile);
  // The parent 2/2/3 is already pinned: one level up, nothing written, and no request for it.
  EXPECT_EQ(fetch("usat", "3", "5", "6", true), no_imagery(1, false));
  EXPECT_EQ(server().total_requests(), 1u);

  server().set(target("usat", "3", "4", "4"), TileResponse::with_status(404, test_placeholder_image()));
  // 3/4/4 has the parent 2/2/2. When that parent's download fails, the whole pin fails.
  server().set(target("usat", "2", "2", "2"), TileResponse::with_status(500));
  EXPECT_EQ(fetch("usat", "3", "4", "4", true), kFailed);
}

TEST_F(FetchTest, KnownNoImageryTileWithACachedCopyIsAnsweredFromTheCache) {
  // A tile already known to have no imagery still answers from a copy on disk, for browse and for
  // pin, without any request.
  cache_->no_imagery.with([](auto& s) { s.insert("usat/8/1/1"); });
  write_file(ordinary("usat", "8", "1", "1"), kTile);
  EXPECT_EQ(fetch("usat", "8", "1", "1", false), tile(kTile));
  write_file(pinned("usat", "8", "1", "1"), kTile);
  EXPECT_EQ(fetch("usat", "8", "1", "1", true), kAlreadyPinned);
  EXPECT_EQ(server().total_requests(), 0u);
}

TEST_F(FetchTest, PinDoesNotUseTheOlderSourceName) {
  // Copies under "naiptest" must not satisfy a pin of "naiptestnortheast". Both pins download and
  // write the server's distinct bytes.
  write_file(ordinary("naiptest", "12", "700", "1600"), kTile);
  write_file(pinned("naiptest", "12", "700", "1601"), kTile);
  const std::string other = kTile + "x";
  server().set(target("naiptestnortheast", "12", "700", "1600"), TileResponse::ok(other));
  server().set(target("naiptestnortheast", "12", "700", "1601"), TileResponse::ok(other));
  EXPECT_EQ(fetch("naiptestnortheast", "12", "700", "1600", true), kPinned);
  EXPECT_EQ(fetch("naiptestnortheast", "12", "700", "1601", true), kPinned);
  EXPECT_EQ(server().total_requests(), 2u);
  EXPECT_EQ(read_file(pinned("naiptestnortheast", "12", "700", "1600")), other);
  EXPECT_EQ(read_file(pinned("naiptestnortheast", "12", "700", "1601")), other);
  // Browsing does look under the older name.
  EXPECT_EQ(fetch("naiptestnortheast", "12", "700", "1602", false), kFailed);
  write_file(ordinary("naiptest", "12", "700", "1603"), kTile);
  // An ordinary copy under "naiptest" does answer a browse of "naiptestnortheast".
  EXPECT_EQ(fetch("naiptestnortheast", "12", "700", "1603", false), tile(kTile));
}

TEST_F(FetchTest, ConcurrentBrowseFetchesShareOneDownload) {
  const auto t = target("ehill", "10", "100", "200");
  server().set(t, TileResponse::ok(kTile).after(300ms));
  auto a = spawn(rt_.executor(), fetch_tile(cache_, "ehill", "10", "100", "200", false));
  // Waiting for the first request makes a hold the cell before b and c start, so they wait on its
  // download.
  ASSERT_TRUE(test::wait_until([&] { return server().requests(t) == 1; }));
  auto b = spawn(rt_.executor(), fetch_tile(cache_, "ehill", "10", "100", "200", false));
  auto c = spawn(rt_.executor(), fetch_tile(cache_, "ehill", "10", "100", "200", false));
  EXPECT_EQ(run(a.join()), std::optional<Result>(tile(kTile)));
  EXPECT_EQ(run(b.join()), std::optional<Result>(tile(kTile)));
  EXPECT_EQ(run(c.join()), std::optional<Result>(tile(kTile)));
  EXPECT_EQ(server().requests(t), 1u);
  // One request and one ordinary file serve all three fetches.
  EXPECT_EQ(files_in_cache(), (std::vector<std::string>{"ehill/10/100/200.tile"}));
  EXPECT_TRUE(cache_->in_flight.with([](auto& m) { return m.empty(); }));
}

// Pin and browse use separate in_flight keys (the browse key begins "b/"). Each downloads, and
// each leaves its own file.
TEST_F(FetchTest, PinAndBrowseOfOneTileDownloadTwice) {
  const auto t = target("ehill", "10", "100", "201");
  server().set(t, TileResponse::ok(kTile).after(300ms));
  auto a = spawn(rt_.executor(), fetch_tile(cache_, "ehill", "10", "100", "201", false));
  auto b = spawn(rt_.executor(), fetch_tile(cache_, "ehill", "10", "100", "201", true));
  EXPECT_EQ(run(a.join()), std::optional<Result>(tile(kTile)));
  EXPECT_EQ(run(b.join()), std::optional<Result>(kPinned));
  EXPECT_EQ(server().requests(t), 2u);
  EXPECT_EQ(files_in_cache(),
            (std::vector<std::string>{"_saved/ehill/10/100/201.tile", "ehill/10/100/201.tile"}));
}

TEST_F(FetchTest, WaitersShareAFailureAndALaterFetchTriesAgain) {
  const auto t = target("ehill", "10", "100", "202");
  // The server answers only once the second fetch waits for the first one's download.
  struct Gate {
    std::shared_ptr<std::latch> open = std::make_shared<std::latch>(1);
    ~Gate() {
      if (open->try_wait()) return;
      open->count_down();
    }
  } gate;
  // Only this target is held at the gate; every other target gets nullopt from the handler.
  server().set_handler([t, open = gate.open](std::string_view target) -> std::optional<TileResponse> {
    if (target != t) return std::nullopt;
    open->wait();
    return TileResponse::with_status(500);
  });
  auto a = spawn(rt_.executor(), fetch_tile(cache_, "ehill", "10", "100", "202", false));
  ASSERT_TRUE(test::wait_until([&] { return server().requests(t) == 1; }, 60s));
  auto b = spawn(rt_.executor(), fetch_tile(cache_, "ehill", "10", "100", "202", false));
  // The download's cell is held by the map, the downloading fetch and the waiting one.
  ASSERT_TRUE(test::wait_until(
      [&] {
        // A use_count of at least 3 shows the map, the downloading fetch and the waiting fetch all
        // hold the cell.
        return cache_->in_flight.with([](auto& m) { return m.size() == 1 && m.begin()->second.use_count() >= 3; });
      },
      60s));
  gate.open->count_down();
  // Both fetches end with a default-constructed Result from the one failed request; the waiter
  // does not make a second one.
  EXPECT_EQ(run(a.join()), std::optional<Result>(Result()));
  EXPECT_EQ(run(b.join()), std::optional<Result>(Result()));
  EXPECT_EQ(server().requests(t), 1u);
  server().set(t, TileResponse::ok(kTile));
  // The shared failure is not kept in the cell, so a later fetch downloads again.
  EXPECT_EQ(fetch("ehill", "10", "100", "202", false), tile(kTile));
  EXPECT_EQ(server().requests(t), 2u);
}

TEST_F(FetchTest, WhenTheDownloadingFetchIsCancelledTheNextWaiterDownloads) {
  const auto t = target("usat", "11", "300", "400");
  server().set(t, TileResponse::hang());
  auto holder = spawn(rt_.executor(), fetch_tile(cache_, "usat", "11", "300", "400", false));
  ASSERT_TRUE(test::wait_until([&] { return server().requests(t) == 1; }));
  auto waiter = spawn(rt_.executor(), fetch_tile(cache_, "usat", "11", "300", "400", false));
  // The browse key is "b/" followed by source, zoom, x and y.
  auto cell = cache_->in_flight.with([](auto& m) { return m.at("b/usat/11/300/400"); });
  // The waiter is known to be queued on the cell's permit before the holder is cancelled.
  ASSERT_TRUE(test::wait_until([&] { return cell->permit.waiting() == 1; }));

  server().set(t, TileResponse::ok(kTile));
  // The server is switched to answer before the cancellation, so the waiter's own download
  // succeeds once it is handed the permit.
  holder.cancel();
  EXPECT_EQ(run(holder.join()), std::nullopt);  // ended by the cancellation, no result
  EXPECT_EQ(run(waiter.join()), std::optional<Result>(tile(kTile)));
  // The second request was made by the waiter after it took over.
  EXPECT_EQ(server().requests(t), 2u);
  EXPECT_TRUE(cache_->in_flight.with([](auto& m) { return m.empty(); }));
}

TEST_F(FetchTest, AbandonedCellIsTakenOverByTheNextFetch) {
  const auto t = target("usat", "11", "300", "401");
  server().set(t, TileResponse::hang());
  auto holder = spawn(rt_.executor(), fetch_tile(cache_, "usat", "11", "300", "401", true));
  ASSERT_TRUE(test::wait_until([&] { return server().requests(t) == 1; }));
  holder.cancel();
  EXPECT_EQ(run(holder.join()), std::nullopt);
  // The entry stays without a value; the next fetch takes its permit and downloads.
  EXPECT_EQ(cache_->in_flight.with([](auto& m) { return m.size(); }), 1u);
  server().set(t, TileResponse::ok(kTile));
  // This fetch takes the permit of the entry left behind, downloads, and removes the entry when
  // done.
  EXPECT_EQ(fetch("usat", "11", "300", "401", true), kPinned);
  EXPECT_EQ(server().requests(t), 2u);
  EXPECT_TRUE(cache_->in_flight.with([](auto& m) { return m.empty(); }));
}

class ShortLimitFetchTest : public FetchTest {
 protected:
  // Overrides the fixture's client with a 300 ms request limit.
  HttpClient::Options client_options() override {
    HttpClient::Options o;
    o.timeout = 300ms;
    return o;
  }
};

TEST_F(ShortLimitFetchTest, HangingServerFailsAfterTheClientsLimit) {
  const auto t = target("usat", "11", "300", "402");
  server().set(t, TileResponse::hang());
  // The hanging request fails at the client's limit, and it leaves neither a file nor an in_flight
  // entry.
  EXPECT_EQ(fetch("usat", "11", "300", "402", false), kFailed);
  EXPECT_TRUE(files_in_cache().empty());
  EXPECT_TRUE(cache_->in_flight.with([](auto& m) { return m.empty(); }));
}

}  // namespace
}  // namespace testing
}  // namespace pelliton
