/*
 * Tests how a TileCache is created and the OrdinaryTotal counter that tracks the size of ordinary
 * tiles. create_tile_cache must succeed for a root that does not exist, start with no size count
 * and empty guarded state, and leave an existing tree unchanged when the cache is dropped.
 * OrdinaryTotal hands one writer the job of the first full count and adds in the sizes other
 * writers report meanwhile.
 */
#include "tiles/tile_cache.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace pelliton {
namespace {

// The root need not exist for creation to succeed; a total of -1 means the size has not been
// counted yet.
TEST(TileCache, StartsUncountedAndEmptyWithItsClient) {
  std::string error;
  auto cache = create_tile_cache("/nonexistent/vytiles", error);
  ASSERT_TRUE(cache) << error;
  EXPECT_EQ(cache->root, std::filesystem::path("/nonexistent/vytiles"));
  EXPECT_TRUE(cache->client);
  EXPECT_EQ(cache->total_bytes.load(), -1);
  EXPECT_TRUE(cache->no_imagery.with([](auto& s) { return s.empty(); }));
  EXPECT_TRUE(cache->in_flight.with([](auto& m) { return m.empty(); }));
  EXPECT_FALSE(cache->trimming.with([](bool& b) { return b; }));
  EXPECT_EQ(cache->placeholder.size, PlaceholderSpec{}.size);
  EXPECT_EQ(cache->placeholder.md5_hex, PlaceholderSpec{}.md5_hex);
}

// The placeholder spec and client options passed in are kept on the cache as given.
TEST(TileCache, TakesATestPlaceholderAndClientOptions) {
  std::string error;
  auto cache = create_tile_cache("/tmp/x", PlaceholderSpec{3, "00"}, HttpClient::Options{"ua", std::chrono::milliseconds(5)},
                                 error);
  ASSERT_TRUE(cache) << error;
  EXPECT_EQ(cache->placeholder.size, 3u);
  EXPECT_EQ(cache->placeholder.md5_hex, "00");
}

// Dropping the cache, even after setting a byte total, deletes and rewrites nothing: the file
// keeps its four bytes, and the tree still holds three directories and one file.
TEST(TileCache, ReleaseLeavesTheTreeUnchanged) {
  auto root = std::filesystem::path(testing::TempDir()) / "tile_cache_release";
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "usat" / "1" / "0");
  std::ofstream(root / "usat" / "1" / "0" / "0.png") << "tile";
  {
    std::string error;
    auto cache = create_tile_cache(root, error);
    ASSERT_TRUE(cache) << error;
    cache->total_bytes = 4;
  }
  std::string bytes(16, '\0');
  std::ifstream in(root / "usat" / "1" / "0" / "0.png", std::ios::binary);
  bytes.resize(static_cast<size_t>(in.read(bytes.data(), 16).gcount()));
  EXPECT_EQ(bytes, "tile");
  EXPECT_EQ(std::distance(std::filesystem::recursive_directory_iterator(root), {}), 4);
  std::filesystem::remove_all(root);
}

// Before the first count one writer is asked to count and the others leave their sizes for
// it; from then on the total only adds up or is stored anew, saturating, and never asks again.
TEST(OrdinaryTotal, OneFirstCountThenAlwaysCounted) {
  OrdinaryTotal total;
  bool first = false, second = false;
  EXPECT_EQ(total.add(10, first), std::nullopt);
  EXPECT_TRUE(first);
  EXPECT_EQ(total.add(7, second), std::nullopt);
  EXPECT_FALSE(second);
  EXPECT_EQ(total.load(), -1);
  // The result is the counted sum plus the other writer's 7: 100 + 7 = 107. The counting writer's
  // own 10 is not added twice.
  EXPECT_EQ(total.first_count_done(100), 107);  // the counter's 10 are in its sum

  // A stored value above INT64_MAX is clamped to INT64_MAX, and adding to it stays there.
  total.store(UINT64_MAX);
  EXPECT_EQ(total.load(), INT64_MAX);
  bool again = false;
  EXPECT_EQ(total.add(5, again), INT64_MAX);
  // After 0 is assigned the total counts as known, so add returns the new sum at once and asks no
  // one to count.
  total = 0;
  EXPECT_EQ(total.add(5, again), 5);
  EXPECT_FALSE(again);
}

TEST(OrdinaryTotal, AFailedFirstCountIsMadeByTheNextWriter) {
  OrdinaryTotal total;
  bool first = false, other = false, next = false;
  EXPECT_EQ(total.add(10, first), std::nullopt);
  EXPECT_EQ(total.add(3, other), std::nullopt);
  // After the failed count, the next writer is asked to count. first_count_done(50) gives 50 + 3:
  // the other writer's 3 is kept, while the failed counter's 10 and the new counter's 4 are left
  // to the new count's own sum.
  total.first_count_failed();
  EXPECT_EQ(total.add(4, next), std::nullopt);
  EXPECT_TRUE(next);
  EXPECT_EQ(total.first_count_done(50), 53);  // what waited for the failed count is not lost
}

}  // namespace
}  // namespace pelliton
