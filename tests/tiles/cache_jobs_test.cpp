#include "tiles/cache_jobs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "tiles/cache_files.hpp"
#include "tiles/cache_tree.hpp"

namespace pelliton {
namespace {

using namespace pelliton::testing;

class CacheJobs : public ::testing::Test {
 protected:
  ScratchDir scratch;
  fs::path root = scratch.path() / "vytiles";
  TileCacheRef cache = std::make_shared<TileCache>(root, nullptr);

  void SetUp() override { fs::create_directories(root); }
  void TearDown() override { EXPECT_TRUE(wait_trim_done(*cache)); }

  fs::path pinned(std::string_view z, std::string_view x, std::string_view y, std::string_view src = "usat") const {
    return tile_path(root, src, z, x, y, true);
  }
  fs::path ordinary(std::string_view z, std::string_view x, std::string_view y, std::string_view src = "usat") const {
    return tile_path(root, src, z, x, y, false);
  }
};

TEST_F(CacheJobs, CountCoversTheWholeTreeAndLeavesTheTotalAlone) {
  EXPECT_EQ(count_cache(cache).count, 0u);
  EXPECT_EQ(count_cache(cache).bytes, 0u);

  write_file(pinned("1", "2", "3"), std::string(2000, 'p'));
  write_file(ordinary("1", "2", "3"), std::string(3000, 'o'));
  CacheCount c = count_cache(cache);
  EXPECT_EQ(c.count, 2u);
  EXPECT_EQ(c.bytes, 5000u);

  write_file(ordinary("1", "2", "4").replace_extension(".part"), std::string(10, 't'));
  write_file(root / "esat/_saved/deep/x", std::string(7, 'd'));  // _saved at depth: counted too
  fs::create_directories(root / "empty/dir");
  const fs::path outside = scratch.path() / "outside";
  write_file(outside / "big", std::string(100000, 'b'));
  fs::create_directory_symlink(outside, root / "link");  // one entry of its own size
  c = count_cache(cache);
  EXPECT_EQ(c.count, 5u);
  EXPECT_EQ(c.bytes, 5000u + 10 + 7 + outside.string().size());
  EXPECT_EQ(cache->total_bytes, -1);

  fs::remove_all(root);
  c = count_cache(cache);
  EXPECT_EQ(c.count, 0u);
  EXPECT_EQ(c.bytes, 0u);
}

TEST_F(CacheJobs, ClearLeavesAnEmptyRootAndAZeroTotal) {
  write_file(pinned("1", "2", "3"), "pinned");
  write_file(ordinary("1", "2", "3"), "ordinary");
  write_file(ordinary("1", "2", "4").replace_extension(".part"), "partial");
  write_file(root / "a/b/c/d/e/f/deep", "deep");
  make_sparse(root / "big.tile", 3 * kGiB);
  const fs::path outside = scratch.path() / "outside";
  write_file(outside / "kept", "kept");
  fs::create_directory_symlink(outside, root / "usat/dirlink");
  fs::create_symlink(outside / "kept", root / "filelink");
  cache->total_bytes = 12345;
  cache->no_imagery.with([](auto& s) { s.insert("usat/1/2/3"); });

  clear_cache(cache);
  EXPECT_TRUE(fs::is_directory(root));
  EXPECT_TRUE(fs::is_empty(root));
  EXPECT_EQ(cache->total_bytes, 0);
  // Links were removed as links: what they point to is untouched.
  EXPECT_EQ(read_file(outside / "kept"), "kept");
  EXPECT_TRUE(cache->no_imagery.with([](auto& s) { return s.count("usat/1/2/3") == 1; }));
}

TEST_F(CacheJobs, ClearOfAMissingOrUncountedRootCreatesIt) {
  fs::remove_all(root);
  clear_cache(cache);
  EXPECT_TRUE(fs::is_directory(root));
  EXPECT_EQ(cache->total_bytes, 0);

  // A later ordinary write adds to 0 instead of counting the tree.
  write_file(ordinary("9", "9", "9"), std::string(100, 'x'));
  write_cached_tile(cache, std::string(10, 'n'), "usat", "1", "2", "3", false);
  EXPECT_EQ(cache->total_bytes, 10);
}

TEST_F(CacheJobs, ReleaseOfAnUnknownSourceChangesNothing) {
  write_file(pinned("1", "2", "3", "nosuch"), "pinned");
  write_file(pinned("1", "2", "3", "USAT"), "pinned");
  cache->total_bytes = 0;
  EXPECT_EQ(release_pinned(cache, "nosuch", {"1/2/3"}), 0u);
  EXPECT_EQ(release_pinned(cache, "USAT", {"1/2/3"}), 0u);
  EXPECT_EQ(release_pinned(cache, "", {"1/2/3"}), 0u);
  EXPECT_TRUE(fs::exists(pinned("1", "2", "3", "nosuch")));
  EXPECT_TRUE(fs::exists(pinned("1", "2", "3", "USAT")));
  EXPECT_EQ(cache->total_bytes, 0);
}

TEST_F(CacheJobs, ReleaseMovesOnlyListedPinnedTilesToTheEpochKeepingTheirBytes) {
  const std::string body(4000, 'r');
  write_file(pinned("12", "1205", "1539"), body);
  set_mtime(pinned("12", "1205", "1539"), 1700000000);
  // Pinned files that malformed texts might be taken to name stay put.
  write_file(pinned("1", "2", "a"), "letter");
  write_file(pinned("1", "2", "12345678901"), "eleven digits");
  write_file(root / "_saved/usat/1/2.tile", "two parts");
  cache->total_bytes = 100;

  const std::vector<std::string> list = {
      "12/1205/1539", "12/1205/1539",  // listed twice: moved and counted once
      "12/1205/1540",                  // not pinned
      "1/2",         "1/2/3/4", "1/2/a", "1/2/12345678901", "1//2", "/1/2", "1/2/", "", "1/2/ 3", "1/2/+3",
  };
  EXPECT_EQ(release_pinned(cache, "usat", list), 1u);

  EXPECT_FALSE(fs::exists(pinned("12", "1205", "1539")));
  EXPECT_EQ(read_file(ordinary("12", "1205", "1539")), body);
  EXPECT_EQ(mtime_of(ordinary("12", "1205", "1539")), 0);
  EXPECT_TRUE(fs::exists(pinned("12", "1205", "1539").parent_path()));  // emptied directories stay
  EXPECT_TRUE(fs::exists(pinned("1", "2", "a")));
  EXPECT_TRUE(fs::exists(pinned("1", "2", "12345678901")));
  EXPECT_TRUE(fs::exists(root / "_saved/usat/1/2.tile"));
  EXPECT_EQ(cache->total_bytes, 100 + 4000);
}

TEST_F(CacheJobs, ReleaseOfAPinnedFifoDoesNotWaitForAReader) {
  fs::create_directories(pinned("1", "2", "3").parent_path());
  ASSERT_EQ(::mkfifo(pinned("1", "2", "3").c_str(), 0644), 0);
  auto released = std::async(std::launch::async, [&] { return release_pinned(cache, "usat", {"1/2/3"}); });
  if (released.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ::close(::open(ordinary("1", "2", "3").c_str(), O_RDONLY | O_NONBLOCK));  // let a blocked writer go
    FAIL() << "the release waited on a FIFO";
  }
  EXPECT_EQ(released.get(), 1u);
}

TEST_F(CacheJobs, ReleaseReplacesAnOrdinaryCopy) {
  write_file(pinned("1", "2", "3"), "saved version");
  write_file(ordinary("1", "2", "3"), "older ordinary version");
  cache->total_bytes = 0;
  EXPECT_EQ(release_pinned(cache, "usat", {"1/2/3"}), 1u);
  EXPECT_EQ(read_file(ordinary("1", "2", "3")), "saved version");
  EXPECT_FALSE(fs::exists(pinned("1", "2", "3")));
  EXPECT_EQ(cache->total_bytes, 13);
}

TEST_F(CacheJobs, ReleaseBeforeTheFirstCountCountsTheTreeOnce) {
  write_file(ordinary("5", "5", "5"), std::string(300, 'o'));
  write_file(pinned("1", "2", "3"), std::string(50, 'p'));
  write_file(pinned("1", "2", "4"), std::string(70, 'p'));  // not listed: stays pinned, uncounted
  EXPECT_EQ(release_pinned(cache, "usat", {"1/2/3"}), 1u);
  EXPECT_EQ(cache->total_bytes, 300 + 50);
}

TEST_F(CacheJobs, ReleasedTilesAreTheFirstThatTheNextTrimDeletes) {
  // 1.2 GiB of ordinary tiles written at the epoch + 1000 s, the oldest of them...
  make_sparse(ordinary("1", "1", "1"), 600 * kMiB, 1000);
  make_sparse(ordinary("1", "1", "2"), 600 * kMiB, 2000);
  // ...and 1 GiB of saved tiles, released now: 2.2 GiB, so the release starts a trim.
  make_sparse(pinned("1", "2", "3"), 512 * kMiB, 3000);
  make_sparse(pinned("1", "2", "4"), 512 * kMiB, 3000);
  EXPECT_EQ(release_pinned(cache, "usat", {"1/2/3", "1/2/4"}), 2u);
  ASSERT_TRUE(wait_trim_done(*cache));

  // Down to 1.5 GiB or less: both released tiles go (one alone leaves 1.7 GiB), and
  // nothing older than them survives in their place.
  EXPECT_FALSE(fs::exists(ordinary("1", "2", "3")));
  EXPECT_FALSE(fs::exists(ordinary("1", "2", "4")));
  EXPECT_TRUE(fs::exists(ordinary("1", "1", "1")));
  EXPECT_TRUE(fs::exists(ordinary("1", "1", "2")));
  EXPECT_EQ(cache->total_bytes, 1200 * kMiB);
}

// No job follows a link out of the cache. Links in the tree, as a tile or as a tile's
// directory, to a file or a directory outside, are counted, released, trimmed and cleared as
// links: what they point to keeps its content, its time and its place.
TEST_F(CacheJobs, LinksInTheTreeNeverLeadOutOfTheCache) {
  const fs::path outside = scratch.path() / "outside";
  const std::vector<std::pair<fs::path, std::string>> outside_files = {
      {outside / "notes.txt", "notes"},
      {outside / "saved/15/3/5.tile", "a pinned-looking tile outside"},
      {outside / "ordinary/3/6.tile", "an ordinary-looking tile outside"},
  };
  for (const auto& [p, content] : outside_files) {
    write_file(p, content);
    set_mtime(p, 1700000000);
  }
  auto expect_outside_untouched = [&](const char* after) {
    for (const auto& [p, content] : outside_files) {
      EXPECT_EQ(read_file(p), content) << after << ": " << p;
      EXPECT_EQ(mtime_of(p), 1700000000) << after << ": " << p;
    }
  };

  // A pinned tile that is a link to a file outside (relative, as a user might make it).
  fs::create_directories(pinned("15", "3", "4").parent_path());
  fs::create_symlink("../../../../../outside/notes.txt", pinned("15", "3", "4"));
  ASSERT_EQ(read_file(pinned("15", "3", "4")), "notes");
  // A source directory below _saved that is a link to a directory outside.
  fs::create_directory_symlink(outside / "saved", root / "_saved/esat");
  // A pinned tile whose ordinary directory is a link to a directory outside.
  write_file(pinned("16", "3", "6"), "pinned tile");
  fs::create_directories(root / "usat/16");
  fs::create_directory_symlink(outside / "ordinary", root / "usat/16/3");
  auto link_size = [](const fs::path& p) { return fs::read_symlink(p).string().size(); };

  const CacheCount c = count_cache(cache);
  EXPECT_EQ(c.count, 4u);
  EXPECT_EQ(c.bytes, link_size(pinned("15", "3", "4")) + link_size(root / "_saved/esat") + 11 +
                         link_size(root / "usat/16/3"));
  expect_outside_untouched("count");

  // The tile that is a link moves as a link, with its own time set; the others stay.
  EXPECT_EQ(release_pinned(cache, "usat", {"15/3/4", "16/3/6"}), 1u);
  EXPECT_EQ(release_pinned(cache, "esat", {"15/3/5"}), 0u);
  EXPECT_TRUE(fs::is_symlink(ordinary("15", "3", "4")));
  EXPECT_EQ(mtime_of(ordinary("15", "3", "4")), 0);
  EXPECT_EQ(read_file(pinned("16", "3", "6")), "pinned tile");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside / "ordinary/3"), fs::directory_iterator()), 1);  // no new file
  expect_outside_untouched("release");

  // A trim takes the old links first (as links), then what it needs of the ordinary tiles.
  set_mtime(root / "usat/16/3", 1000);
  make_sparse(ordinary("1", "1", "1"), 1600 * kMiB, 5000);
  trim(cache);
  EXPECT_FALSE(fs::is_symlink(ordinary("15", "3", "4")));
  EXPECT_FALSE(fs::is_symlink(root / "usat/16/3"));
  EXPECT_TRUE(fs::is_symlink(root / "_saved/esat"));  // below _saved: never trimmed
  expect_outside_untouched("trim");

  clear_cache(cache);
  EXPECT_TRUE(fs::is_directory(root));
  EXPECT_TRUE(fs::is_empty(root));
  expect_outside_untouched("clear");
}

}  // namespace
}  // namespace pelliton
