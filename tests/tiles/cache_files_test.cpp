#include "tiles/cache_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <functional>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "tiles/cache_tree.hpp"

namespace pelliton {
namespace {

using namespace pelliton::testing;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// A stand-in for the service's placeholder: 2,521 bytes 'P', recognised by its MD5.
const std::string kTestPlaceholder(2521, 'P');
PlaceholderSpec test_placeholder() { return {2521, "0ede4dfcda3b440368111379fa1f708d"}; }

class CacheFiles : public ::testing::Test {
 protected:
  ScratchDir scratch;
  fs::path root = scratch.path() / "vytiles";
  TileCacheRef cache = std::make_shared<TileCache>(root, nullptr, test_placeholder());

  void SetUp() override { fs::create_directories(root); }
  void TearDown() override { EXPECT_TRUE(wait_trim_done(*cache)); }

  fs::path ordinary(std::string_view src, std::string_view y = "3") const {
    return tile_path(root, src, "1", "2", y, false);
  }
  fs::path pinned(std::string_view src, std::string_view y = "3") const {
    return tile_path(root, src, "1", "2", y, true);
  }
  // The browsing read: pinned, ordinary, then the earlier name.
  std::optional<std::string> any(std::string_view src, std::string_view y = "3") const {
    return read_cached_tile(*cache, src, "1", "2", y, {.copies = TileCopies::pinned_then_ordinary, .earlier_name = true});
  }
  std::optional<std::string> read_ordinary(std::string_view y, bool as_stored = false) const {
    return read_cached_tile(*cache, "usat", "1", "2", y, {.copies = TileCopies::ordinary, .as_stored = as_stored});
  }

  // Every entry the walk visits, relative to root, with its size.
  std::map<std::string, uint64_t> listing(bool skip_saved) const {
    std::map<std::string, uint64_t> out;
    walk(root, skip_saved, [&](const WalkEntry& e) { out[fs::path(e.path).lexically_relative(root).string()] = e.size; });
    return out;
  }

  std::vector<std::string> files_in(const fs::path& dir) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(CacheFiles, TilePathLaysOutOrdinaryAndPinnedTiles) {
  EXPECT_EQ(tile_path("/c/vytiles", "usat", "12", "1205", "1539", false), fs::path("/c/vytiles/usat/12/1205/1539.tile"));
  EXPECT_EQ(tile_path("/c/vytiles", "usat", "12", "1205", "1539", true),
            fs::path("/c/vytiles/_saved/usat/12/1205/1539.tile"));
  // Texts are kept as received: leading zeros name other files.
  EXPECT_EQ(tile_path("r", "esat", "012", "00", "0007", false), fs::path("r/esat/012/00/0007.tile"));
  EXPECT_FALSE(fs::exists(root / "usat"));
}

TEST(Placeholder, RecognisedByExactLengthAndDigest) {
  const PlaceholderSpec real;
  EXPECT_EQ(real.size, 2521u);
  EXPECT_EQ(real.md5_hex, "f27d9de7f80c13501f470595e327aa6d");

  std::string changed = kTestPlaceholder;
  changed[1000] = 'Q';
  struct Case {
    PlaceholderSpec spec;
    std::string bytes;
    bool placeholder;
  } cases[] = {
      {test_placeholder(), kTestPlaceholder, true},
      {test_placeholder(), changed, false},
      {test_placeholder(), kTestPlaceholder + "P", false},
      {test_placeholder(), kTestPlaceholder.substr(1), false},
      {test_placeholder(), "", false},
      {real, kTestPlaceholder, false},  // right length, other digest
      {real, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_placeholder_tile(c.spec, c.bytes), c.placeholder) << c.bytes.size() << " bytes, " << c.spec.md5_hex;
  }
}

TEST_F(CacheFiles, ReadGivesWholeFileOrNothing) {
  std::string binary("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7919 % 251);
  std::string changed = kTestPlaceholder;
  changed.back() = 'x';

  write_file(ordinary("usat", "10"), binary);
  write_file(ordinary("usat", "11"), big);
  write_file(ordinary("usat", "12"), "");
  write_file(ordinary("usat", "13"), kTestPlaceholder);
  write_file(ordinary("usat", "14"), changed);
  fs::create_directories(ordinary("usat", "15"));

  struct Case {
    std::string y;
    std::optional<std::string> tile;       // as a tile
    std::optional<std::string> as_stored;  // as it stands
  } cases[] = {
      {"10", binary, binary},
      {"11", big, big},
      {"12", std::nullopt, ""},
      {"13", std::nullopt, kTestPlaceholder},
      {"14", changed, changed},
      {"15", std::nullopt, std::nullopt},  // a directory
      {"16", std::nullopt, std::nullopt},  // missing
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_ordinary(c.y), c.tile) << c.y;
    EXPECT_EQ(read_ordinary(c.y, true), c.as_stored) << c.y;
  }
  // Reading never deletes or changes a file, not even the placeholder.
  EXPECT_EQ(read_file(ordinary("usat", "13")), kTestPlaceholder);
  EXPECT_TRUE(fs::exists(ordinary("usat", "12")));
}

TEST_F(CacheFiles, EachCopyIsReadOnlyWhenAsked) {
  write_file(ordinary("usat"), "ordinary");
  write_file(pinned("usat", "4"), "pinned");
  write_file(ordinary("naiptest"), "earlier ordinary");
  auto read = [&](std::string_view src, std::string_view y, TileRead how) {
    return read_cached_tile(*cache, src, "1", "2", y, how);
  };
  EXPECT_EQ(read("usat", "3", {.copies = TileCopies::pinned}), std::nullopt);
  EXPECT_EQ(read("usat", "3", {.copies = TileCopies::ordinary}), "ordinary");
  EXPECT_EQ(read("usat", "4", {.copies = TileCopies::ordinary}), std::nullopt);
  EXPECT_EQ(read("usat", "4", {.copies = TileCopies::pinned}), "pinned");
  // The earlier name only when asked for.
  EXPECT_EQ(read("naiptestnortheast", "3", {.copies = TileCopies::pinned_then_ordinary}), std::nullopt);
  EXPECT_EQ(read("naiptestnortheast", "3", {.copies = TileCopies::pinned_then_ordinary, .earlier_name = true}),
            "earlier ordinary");
}

TEST_F(CacheFiles, ReadAnyPrefersPinnedThenOrdinaryThenTheEarlierMosaicName) {
  EXPECT_EQ(any("usat"), std::nullopt);

  write_file(ordinary("usat"), "usat ordinary");
  EXPECT_EQ(any("usat"), "usat ordinary");
  write_file(pinned("usat"), "usat pinned");
  EXPECT_EQ(any("usat"), "usat pinned");
  // A pinned file that is no tile (the placeholder) falls through to the ordinary one.
  write_file(pinned("usat"), kTestPlaceholder);
  EXPECT_EQ(any("usat"), "usat ordinary");

  // naiptestnortheast also reads tiles stored under naiptest, pinned first.
  write_file(ordinary("naiptest"), "naiptest ordinary");
  EXPECT_EQ(any("naiptestnortheast"), "naiptest ordinary");
  write_file(pinned("naiptest"), "naiptest pinned");
  EXPECT_EQ(any("naiptestnortheast"), "naiptest pinned");
  // Its own tiles come first, the ordinary one before the pinned naiptest one.
  write_file(ordinary("naiptestnortheast"), "northeast ordinary");
  EXPECT_EQ(any("naiptestnortheast"), "northeast ordinary");
  write_file(pinned("naiptestnortheast"), "northeast pinned");
  EXPECT_EQ(any("naiptestnortheast"), "northeast pinned");

  // Only the northeast mosaic has that earlier name; naiptest itself has no fallback.
  EXPECT_EQ(any("naiptestsoutheast"), std::nullopt);
  write_file(ordinary("naiptestnortheast", "9"), "only northeast");
  EXPECT_EQ(any("naiptest", "9"), std::nullopt);
}

// How a pinned copy is looked for depends on whether the last look found one; what is
// found must not. Reads in an order that meets every pairing of the last look and this one.
TEST_F(CacheFiles, ReadAnyFindsThePinnedCopyWhateverTheLastLookFound) {
  struct Case {
    std::string y;
    const char* pinned;    // nullptr: none; "" an empty file; "fifo": a FIFO
    const char* ordinary;  // nullptr: none
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"10", "pinned 10", "ordinary 10", "pinned 10"},
      {"11", nullptr, "ordinary 11", "ordinary 11"},
      {"12", nullptr, "ordinary 12", "ordinary 12"},
      {"13", "pinned 13", "ordinary 13", "pinned 13"},
      {"14", "pinned 14", nullptr, "pinned 14"},
      {"15", "fifo", "ordinary 15", "ordinary 15"},
      {"16", "", "ordinary 16", "ordinary 16"},
      {"17", nullptr, nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    if (c.ordinary) write_file(ordinary("usat", c.y), c.ordinary);
    if (!c.pinned) continue;
    if (std::string_view(c.pinned) == "fifo") {
      fs::create_directories(pinned("usat", c.y).parent_path());
      ASSERT_EQ(::mkfifo(pinned("usat", c.y).c_str(), 0644), 0);
    } else {
      write_file(pinned("usat", c.y), c.pinned);
    }
  }
  // Forwards, backwards, and each case after each other case.
  std::vector<size_t> order;
  for (size_t i = 0; i < cases.size(); ++i) order.push_back(i);
  for (size_t i = cases.size(); i-- > 0;) order.push_back(i);
  for (size_t i = 0; i < cases.size(); ++i)
    for (size_t j = 0; j < cases.size(); ++j) order.insert(order.end(), {i, j});

  auto done = std::async(std::launch::async, [&] {
    std::vector<std::string> wrong;
    for (size_t i : order) {
      const Case& c = cases[i];
      if (any("usat", c.y) != c.expected) wrong.push_back(c.y);
    }
    return wrong;
  });
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ::close(::open(pinned("usat", "15").c_str(), O_WRONLY | O_NONBLOCK));  // let a blocked reader go
    FAIL() << "a read waited on a FIFO";
  }
  EXPECT_THAT(done.get(), ::testing::IsEmpty());
}

TEST_F(CacheFiles, WriteStoresExactBytesAndLeavesNoTemporaryFile) {
  const std::string body("tile\0bytes", 10);
  write_cached_tile(cache, body, "usat", "12", "1205", "1539", false);
  write_cached_tile(cache, "pinned", "usat", "12", "1205", "1539", true);
  EXPECT_EQ(read_file(root / "usat/12/1205/1539.tile"), body);
  EXPECT_EQ(read_file(root / "_saved/usat/12/1205/1539.tile"), "pinned");
  EXPECT_THAT(files_in(root / "usat/12/1205"), ElementsAre("1539.tile"));
  EXPECT_THAT(files_in(root / "_saved/usat/12/1205"), ElementsAre("1539.tile"));

  // A rewrite replaces the file.
  write_cached_tile(cache, "newer", "usat", "12", "1205", "1539", false);
  EXPECT_EQ(read_file(root / "usat/12/1205/1539.tile"), "newer");
  EXPECT_THAT(files_in(root / "usat/12/1205"), ElementsAre("1539.tile"));
}

TEST_F(CacheFiles, AccountingCountsOrdinaryWritesOnly) {
  cache->total_bytes = 0;
  write_cached_tile(cache, std::string(5000, 'p'), "usat", "1", "2", "3", true);
  EXPECT_EQ(cache->total_bytes, 0);
  write_cached_tile(cache, std::string(10000, 'o'), "usat", "1", "2", "3", false);
  EXPECT_EQ(cache->total_bytes, 10000);
  // A rewrite adds its full size again; only a recount corrects the drift.
  write_cached_tile(cache, std::string(10000, 'o'), "usat", "1", "2", "3", false);
  EXPECT_EQ(cache->total_bytes, 20000);
}

TEST_F(CacheFiles, PinnedWriteLeavesTheTotalUncounted) {
  write_cached_tile(cache, "pinned", "usat", "1", "2", "3", true);
  EXPECT_EQ(cache->total_bytes, -1);
}

TEST_F(CacheFiles, FirstAccountingCountsTheOrdinaryTreeOutsideEverySavedDirectory) {
  write_file(root / "usat/1/2/3.tile", std::string(100, 'a'));
  write_file(root / "usat/1/2/4.part", std::string(20, 'b'));        // leftover of a failed write
  write_file(root / "usat/1/_saved", std::string(3, 'c'));          // a file named _saved counts
  write_file(root / "notes.txt", std::string(7, 'd'));              // anything else counts too
  write_file(root / "_saved/usat/1/2/3.tile", std::string(1000, 'e'));
  write_file(root / "esat/_saved/1/2/3.tile", std::string(1000, 'f'));  // _saved below root
  write_file(root / "esat/1/_saved/x/_saved/3.tile", std::string(1000, 'g'));
  fs::create_directories(root / "empty/dirs/only");

  write_cached_tile(cache, std::string(50, 'n'), "esat", "9", "9", "9", false);
  EXPECT_EQ(cache->total_bytes, 100 + 20 + 3 + 7 + 50);  // the new tile is counted once
  EXPECT_FALSE(is_trimming(*cache));
}

// A FIFO or a device at a tile path is no tile: read neither waits for a writer nor reads
// without end.
TEST_F(CacheFiles, OnlyRegularFilesAreTiles) {
  fs::create_directories(ordinary("usat").parent_path());
  ASSERT_EQ(::mkfifo(ordinary("usat", "10").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", ordinary("usat", "11"));
  write_file(root / "elsewhere.tile", "tile");
  fs::create_symlink(root / "elsewhere.tile", ordinary("usat", "12"));
  auto done = std::async(std::launch::async, [&] {
    std::vector<std::optional<std::string>> out;
    for (bool as_stored : {false, true})
      for (const char* y : {"10", "11", "12"}) out.push_back(read_ordinary(y, as_stored));
    return out;
  });
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ::close(::open(ordinary("usat", "10").c_str(), O_WRONLY | O_NONBLOCK));  // let a blocked reader go
    FAIL() << "a read waited on a FIFO";
  }
  EXPECT_EQ(done.get(), (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt, "tile", std::nullopt,
                                                                 std::nullopt, "tile"}));
}

// A save's writes go by path: once the path leads to another file system (a drive mounted
// there again), the sync of the one the save began on no longer covers them.
TEST_F(CacheFiles, SyncFailsOnceThePathLeadsToAnotherFileSystem) {
  const int fd = open_pinned_file_system(*cache);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(sync_pinned_tiles(*cache, fd));
  if (::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=64k") != 0) {
    ::close(fd);
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  const bool while_mounted = sync_pinned_tiles(*cache, fd);
  ::umount2(root.c_str(), MNT_DETACH);
  EXPECT_FALSE(while_mounted);
  EXPECT_TRUE(sync_pinned_tiles(*cache, fd));
  ::close(fd);
}

// Beyond 2262 a file time no longer fits int64 nanoseconds: it saturates and still sorts
// as the newest, so a trim keeps it for last.
TEST_F(CacheFiles, FileTimesAfter2262SortAsTheNewest) {
  const int64_t year_2400 = 13569465600;
  write_file(root / "usat/1/1/far.tile", std::string(10, 'a'));
  write_file(root / "usat/1/1/now.tile", std::string(10, 'b'));
  set_mtime(root / "usat/1/1/far.tile", year_2400);
  set_mtime(root / "usat/1/1/now.tile", 1700000000);
  if (mtime_of(root / "usat/1/1/far.tile") != year_2400) GTEST_SKIP() << "this file system cannot keep the time";
  std::map<std::string, int64_t> times;
  walk(root, true, [&](const WalkEntry& e) { times[fs::path(e.path).filename().string()] = e.modified; });
  EXPECT_EQ(times.at("far.tile"), INT64_MAX);
  EXPECT_EQ(times.at("now.tile"), 1700000000LL * 1000000000);
}

// The first count after start-up runs once: writers that find it running go on at once,
// and what they added is in the total when it ends.
uint64_t (*g_real_count)(const fs::path&) = nullptr;
std::atomic<int> g_counts{0};
std::promise<void>* g_count_started = nullptr;
std::shared_future<void> g_count_may_end;
uint64_t held_count(const fs::path& root) {
  ++g_counts;
  g_count_started->set_value();
  g_count_may_end.wait();
  return g_real_count(root);
}

TEST_F(CacheFiles, OneFirstCountAtATimeOthersGoOnWithoutWaiting) {
  write_file(root / "usat/1/2/3.tile", std::string(100, 'a'));
  std::promise<void> started, may_end;
  g_count_started = &started;
  g_count_may_end = may_end.get_future().share();
  g_real_count = cache->file_ops.count_ordinary;
  cache->file_ops.count_ordinary = held_count;

  std::thread counter([&] { account(cache, 100); });  // the tile above, just written
  started.get_future().wait();
  for (int i = 0; i < 5; ++i) account(cache, 7);  // each returns at once: the count is held
  EXPECT_EQ(cache->total_bytes, -1);
  may_end.set_value();
  counter.join();
  EXPECT_EQ(g_counts, 1);
  EXPECT_EQ(cache->total_bytes, 100 + 5 * 7);
  account(cache, 1);
  EXPECT_EQ(g_counts, 1);
  EXPECT_EQ(cache->total_bytes, 136);
}

TEST_F(CacheFiles, FirstCountOfAMissingRootStoresZero) {
  fs::remove_all(root);
  account(cache, 123);
  EXPECT_EQ(cache->total_bytes, 0);
}

TEST_F(CacheFiles, FailedWritesCacheNothingAndLeaveNothingBehind) {
  cache->total_bytes = 0;
  // The tile's directory cannot be made: a file stands where a directory should be.
  write_file(root / "usat/1", "in the way");
  write_cached_tile(cache, "tile", "usat", "1", "2", "3", false);
  EXPECT_EQ(read_file(root / "usat/1"), "in the way");

  // The rename cannot replace a directory.
  fs::create_directories(root / "esat/1/2/3.tile");
  write_cached_tile(cache, "tile", "esat", "1", "2", "3", false);
  EXPECT_TRUE(fs::is_directory(root / "esat/1/2/3.tile"));
  EXPECT_THAT(files_in(root / "esat/1/2"), ElementsAre("3.tile"));
  EXPECT_EQ(cache->total_bytes, 0);
}

TEST_F(CacheFiles, ConcurrentWritersOfOneTileNeverLeaveATornTile) {
  // Two bulk saves pinning the same tile at once, in lock-step rounds, and a reader
  // meanwhile. Bodies of different lengths make any mix of the two show.
  const std::string a(256 * 1024, 'a');
  const std::string b(100 * 1024, 'b');
  const fs::path path = tile_path(root, "usat", "14", "100", "200", true);
  write_cached_tile(cache, a, "usat", "14", "100", "200", true);

  constexpr int kRounds = 200;
  std::barrier sync(3);
  std::atomic<bool> done{false};
  std::atomic<int> torn_reads{0};
  std::thread reader([&] {
    while (!done) {
      auto t = read_cached_tile(*cache, "usat", "14", "100", "200", {.copies = TileCopies::pinned});
      if (!t || (*t != a && *t != b)) ++torn_reads;
    }
  });
  auto writer = [&](const std::string& body) {
    for (int i = 0; i < kRounds; ++i) {
      sync.arrive_and_wait();
      write_cached_tile(cache, body, "usat", "14", "100", "200", true);
      sync.arrive_and_wait();
    }
  };
  std::thread w1(writer, std::cref(a)), w2(writer, std::cref(b));
  int torn_after_round = 0;
  for (int i = 0; i < kRounds; ++i) {
    sync.arrive_and_wait();
    sync.arrive_and_wait();
    std::string now = read_file(path);
    if (now != a && now != b) ++torn_after_round;
  }
  w1.join();
  w2.join();
  done = true;
  reader.join();
  EXPECT_EQ(torn_reads, 0);
  EXPECT_EQ(torn_after_round, 0);
  EXPECT_THAT(files_in(path.parent_path()), ElementsAre("200.tile"));
}

TEST_F(CacheFiles, WalkReportsSizesAndTimesAndSkipsSavedAtAnyDepth) {
  write_file(root / "usat/1/2/3.tile", std::string(11, 'a'));
  set_mtime(root / "usat/1/2/3.tile", 1234567890, 123456789);
  write_file(root / "usat/1/2/_saved", std::string(5, 'b'));
  write_file(root / "_saved/usat/1/2/3.tile", std::string(13, 'c'));
  write_file(root / "usat/_saved/1/2/3.tile", std::string(17, 'd'));
  write_file(root / "usat/1/_SAVED/x", std::string(19, 'e'));  // other case: an ordinary directory
  write_file(root / "usat/1/_saved_/x", std::string(23, 'f'));

  int64_t modified = 0;
  walk(root, true, [&](const WalkEntry& e) {
    if (e.path == (root / "usat/1/2/3.tile").string()) modified = e.modified;
  });
  EXPECT_EQ(modified, 1234567890LL * 1000000000 + 123456789);

  EXPECT_THAT(listing(true), UnorderedElementsAre(std::pair<const std::string, uint64_t>("usat/1/2/3.tile", 11),
                                                  std::pair<const std::string, uint64_t>("usat/1/2/_saved", 5),
                                                  std::pair<const std::string, uint64_t>("usat/1/_SAVED/x", 19),
                                                  std::pair<const std::string, uint64_t>("usat/1/_saved_/x", 23)));
  EXPECT_EQ(listing(false).size(), 6u);
  EXPECT_EQ(listing(false).at("_saved/usat/1/2/3.tile"), 13u);
  EXPECT_EQ(listing(false).at("usat/_saved/1/2/3.tile"), 17u);
}

TEST_F(CacheFiles, WalkReportsLinksAsEntriesAndNeverFollowsThem) {
  const fs::path outside = scratch.path() / "outside";
  write_file(outside / "a.tile", std::string(1000, 'a'));
  write_file(outside / "b.tile", std::string(1000, 'b'));
  fs::create_directories(root / "usat");
  fs::create_directory_symlink(outside, root / "usat/dirlink");
  fs::create_symlink(outside / "a.tile", root / "usat/filelink");
  fs::create_symlink(scratch.path() / "nowhere", root / "usat/dangling");

  std::map<std::string, bool> links;
  std::map<std::string, uint64_t> sizes;
  walk(root, true, [&](const WalkEntry& e) {
    auto rel = fs::path(e.path).lexically_relative(root).string();
    links[rel] = e.is_link;
    sizes[rel] = e.size;
  });
  EXPECT_EQ(links.size(), 3u);
  EXPECT_TRUE(links["usat/dirlink"] && links["usat/filelink"] && links["usat/dangling"]);
  // A link's own size is the length of its target text.
  EXPECT_EQ(sizes["usat/dirlink"], outside.string().size());
  EXPECT_EQ(sizes["usat/filelink"], (outside / "a.tile").string().size());
}

TEST_F(CacheFiles, WalkGoesDepthFirstAndCopesWithWhatCannotBeListed) {
  for (const char* d : {"a", "b", "c"}) {
    for (const char* f : {"1", "2", "3"}) write_file(root / d / "x" / f, "z");
    write_file(root / d / "top", "z");
  }
  std::vector<std::string> order;
  walk(root / "", false, [&](const WalkEntry& e) { order.push_back(fs::path(e.path).lexically_relative(root).string()); });
  ASSERT_EQ(order.size(), 12u);
  // Each directory's entries come together: no interleaving of siblings.
  for (const char* d : {"a/", "b/", "c/"}) {
    auto first = std::find_if(order.begin(), order.end(), [&](const std::string& s) { return s.rfind(d, 0) == 0; });
    ASSERT_NE(first, order.end());
    EXPECT_TRUE(std::all_of(first, first + 4, [&](const std::string& s) { return s.rfind(d, 0) == 0; })) << d;
  }
  // The joined paths carry exactly one separator even when the start ends with one.
  EXPECT_EQ(std::count_if(order.begin(), order.end(), [](const std::string& s) { return s.find("//") != s.npos; }), 0);
  walk(root / "", false, [&](const WalkEntry& e) { EXPECT_EQ(e.path.find("//"), std::string::npos) << e.path; });

  int visited = 0;
  auto count = [&](const WalkEntry&) { ++visited; };
  walk(root / "missing", false, count);
  walk(root / "a/top", false, count);  // a file, not a directory
  walk("", false, count);
  EXPECT_EQ(visited, 0);
}

// Accounting thresholds and the trim. The trees are sparse files: listings report their
// full sizes while the disk holds nothing.

TEST_F(CacheFiles, ExactlyTheThresholdStartsNoTrim) {
  make_sparse(root / "usat/1/2/old.tile", 2 * kGiB, 100);
  cache->total_bytes = kTrimThreshold - 10;
  account(cache, 10);
  // A trim, once started, keeps the flag until it has stored its own total.
  EXPECT_FALSE(is_trimming(*cache));
  EXPECT_EQ(cache->total_bytes, kTrimThreshold);
  EXPECT_TRUE(fs::exists(root / "usat/1/2/old.tile"));
}

TEST_F(CacheFiles, OneByteOverTheThresholdTrimsAndStoresTheRecount) {
  make_sparse(root / "usat/1/2/old.tile", 800 * kMiB, 100);
  make_sparse(root / "usat/1/2/new.tile", 800 * kMiB, 200);
  cache->total_bytes = kTrimThreshold - 1;
  account(cache, 2);
  ASSERT_TRUE(wait_trim_done(*cache));
  EXPECT_FALSE(fs::exists(root / "usat/1/2/old.tile"));
  EXPECT_TRUE(fs::exists(root / "usat/1/2/new.tile"));
  EXPECT_EQ(cache->total_bytes, 800 * kMiB);
}

TEST_F(CacheFiles, NoSecondTrimWhileOneRuns) {
  make_sparse(root / "usat/1/2/old.tile", 3 * kGiB, 100);
  cache->trimming.with([](bool& t) { t = true; });  // as if a trim were running
  cache->total_bytes = kTrimThreshold;
  account(cache, 1);
  EXPECT_EQ(cache->total_bytes, kTrimThreshold + 1);
  // Nothing was started that could clear the flag or delete the file.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(is_trimming(*cache));
  EXPECT_TRUE(fs::exists(root / "usat/1/2/old.tile"));
  cache->trimming.with([](bool& t) { t = false; });
}

TEST_F(CacheFiles, TrimOfASmallEnoughTreeDeletesNothing) {
  make_sparse(root / "usat/1/2/a.tile", kTrimTarget - 100, 100);
  make_sparse(root / "usat/1/2/b.tile", 100, 50);
  make_sparse(root / "_saved/usat/1/2/b.tile", 3 * kGiB, 1);
  cache->total_bytes = 5 * kGiB;
  cache->trimming.with([](bool& t) { t = true; });
  trim(cache);
  EXPECT_FALSE(is_trimming(*cache));
  EXPECT_EQ(cache->total_bytes, kTrimTarget);
  EXPECT_EQ(listing(false).size(), 3u);
}

TEST_F(CacheFiles, FirstCountOverTheThresholdTrimsOldestFirstInWalkOrderForEqualTimes) {
  const fs::path outside = scratch.path() / "outside";
  make_sparse(outside / "kept.tile", kGiB, 1);
  // 600 MiB each: 2.34 GiB in all, so the oldest two go to get to 1.5 GiB or less.
  make_sparse(root / "usat/1/2/a.tile", 600 * kMiB, 1000);
  make_sparse(root / "usat/1/2/b.tile", 600 * kMiB, 2000);
  make_sparse(root / "usat/1/2/c.tile", 600 * kMiB, 2000);
  make_sparse(root / "usat/1/2/d.tile", 600 * kMiB, 3000);
  // Older than everything, yet never counted nor trimmed.
  make_sparse(root / "_saved/usat/1/2/a.tile", kGiB, 1);
  make_sparse(root / "esat/_saved/x.part", kGiB, 1);
  // A link, oldest of the ordinary tree: it goes first, its target stays.
  fs::create_symlink(outside / "kept.tile", root / "usat/link");
  set_mtime(root / "usat/link", 10);

  std::vector<std::string> walk_order;
  walk(root, true, [&](const WalkEntry& e) { walk_order.push_back(fs::path(e.path).filename().string()); });
  auto b_pos = std::find(walk_order.begin(), walk_order.end(), "b.tile");
  auto c_pos = std::find(walk_order.begin(), walk_order.end(), "c.tile");
  const std::string first_equal = b_pos < c_pos ? "b.tile" : "c.tile";
  const std::string second_equal = b_pos < c_pos ? "c.tile" : "b.tile";

  write_cached_tile(cache, "x", "usat", "9", "9", "9", false);  // counts the tree, starts the trim
  ASSERT_TRUE(wait_trim_done(*cache));

  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "usat/link")));
  EXPECT_TRUE(fs::exists(outside / "kept.tile"));
  EXPECT_FALSE(fs::exists(root / "usat/1/2/a.tile"));
  EXPECT_FALSE(fs::exists(root / "usat/1/2" / first_equal));
  EXPECT_TRUE(fs::exists(root / "usat/1/2" / second_equal));
  EXPECT_TRUE(fs::exists(root / "usat/1/2/d.tile"));
  EXPECT_TRUE(fs::exists(root / "usat/9/9/9.tile"));
  EXPECT_TRUE(fs::exists(root / "_saved/usat/1/2/a.tile"));
  EXPECT_TRUE(fs::exists(root / "esat/_saved/x.part"));
  EXPECT_EQ(cache->total_bytes, 2 * 600 * kMiB + 1);
}

}  // namespace
}  // namespace pelliton
