/*
 * Tests tile_op_task, which runs a named tile operation (cache, info, clear or release) for a page
 * window and reports through window.__tileEvent scripts, and emit_tile_event, which formats those
 * scripts. TileOps passes in its own CacheJobs to check that each maintenance operation answers
 * once, even when its job throws. BulkSave runs the cache operation against the loopback tile
 * server and a real cache in a temporary directory for each test. It checks progress events, done
 * counts, requested targets and pinned files, and records request arrivals to bound how many
 * downloads one save has pending.
 */
#include "tiles/tile_ops.hpp"

#include "support/recording_window.hpp"
#include "support/tile_server_fixture.hpp"
#include "tiles/sources.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <unistd.h>

namespace pelliton {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::RecordingWindow;
using test::TileResponse;

// The exact script the window should receive: req_id in decimal, type as a JSON string and data
// pasted as given, so callers must pass data already in compact, key-sorted form.
std::string tile_event(int64_t req_id, std::string_view type, std::string_view data) {
  return "window.__tileEvent && window.__tileEvent(" + std::to_string(req_id) + "," + json_string_value(type) +
         "," + std::string(data) + ")";
}

class TileOps : public ::testing::Test {
 protected:
  // Spawns the task on the runtime and waits for it, so every window script is recorded by the
  // time run returns.
  void run(std::string op, int64_t req_id, std::string base = "", std::vector<std::string> coords = {},
           CacheJobs jobs = {}) {
    asio::co_spawn(rt_.executor(),
                   tile_op_task(rt_, window_, cache_, std::move(op), req_id, std::move(base), std::move(coords), jobs),
                   asio::use_future)
        .get();
  }

  Runtime rt_{4, 2};
  std::shared_ptr<RecordingWindow> window_ = std::make_shared<RecordingWindow>();
  // A cache with an unused root and a null client; the TileOps tests run only unknown names,
  // injected jobs or a cache request without coordinates against it.
  TileCacheRef cache_ = std::make_shared<TileCache>(fs::temp_directory_path() / "unused", nullptr);
};

// Data keys come out sorted and compact, the INT64 extremes print in full, and the type is
// JSON-escaped, with the invalid byte 0xff turned into U+FFFD.
TEST(EmitTileEvent, WritesRequestIdTypeAndCompactSortedData) {
  auto w = std::make_shared<RecordingWindow>();
  Json data;
  data["total"] = 40;
  data["failed"] = 1;
  data["done"] = 12;
  emit_tile_event(w, -3, "progress", data);
  emit_tile_event(w, INT64_MIN, "done", Json{{"ok", true}});
  emit_tile_event(w, INT64_MAX, "a\"b\\\n\xff", Json::object());
  EXPECT_EQ(w->scripts(),
            (std::vector<std::string>{
                R"(window.__tileEvent && window.__tileEvent(-3,"progress",{"done":12,"failed":1,"total":40}))",
                R"(window.__tileEvent && window.__tileEvent(-9223372036854775808,"done",{"ok":true}))",
                "window.__tileEvent && window.__tileEvent(9223372036854775807,\"a\\\"b\\\\\\n\xef\xbf\xbd\",{})"}));
}

// emit_tile_event swallows both a window whose eval throws and a null window.
TEST(EmitTileEvent, AWindowThatCannotTakeTheScriptIsIgnored) {
  struct Broken : PageWindow {
    const std::string& label() const override { return l; }
    void eval(std::string) override { throw std::runtime_error("window gone"); }
    std::string l = "main";
  };
  EXPECT_NO_THROW(emit_tile_event(std::make_shared<Broken>(), 1, "done", Json::object()));
  EXPECT_NO_THROW(emit_tile_event(nullptr, 1, "done", Json::object()));
}

// Only the exact lower-case names run; near misses in case, spacing or spelling produce no script
// at all.
TEST_F(TileOps, OpOtherThanTheFourNamesGetsNoCallback) {
  for (const char* op : {"", "Info", "CLEAR", "Release", "cache ", " cache", "caches", "inf", "radio"}) {
    run(op, 1, "usat", {"1/2/3"});
  }
  EXPECT_TRUE(window_->scripts().empty());
}

// These are globals because the job lambdas capture nothing. The flag starts true, so the check
// below passes only if the count job ran and found itself off the io executor's thread.
std::atomic<bool> job_ran_on_worker{true};
Runtime* job_runtime = nullptr;

TEST_F(TileOps, MaintenanceJobsReportTheirResultsFromTheBlockingPool) {
  job_runtime = &rt_;
  CacheJobs jobs;
  jobs.count = [](const TileCacheRef&) {
    job_ran_on_worker = job_runtime->io().get_executor().running_in_this_thread();
    return CacheCount{40, 1048576};
  };
  jobs.clear = [](const TileCacheRef&) {};
  jobs.release = [](const TileCacheRef&, std::string_view base, const std::vector<std::string>& coords) {
    // The job gets base and every coordinate text as they came.
    return base == "usat" && coords == std::vector<std::string>{"1/2/3", "bad", "1/2/3/"} ? uint64_t{2} : uint64_t{99};
  };
  // The count job must not run on the io executor's thread.
  run("info", 5, "", {}, jobs);
  EXPECT_FALSE(job_ran_on_worker);
  run("clear", 6, "", {}, jobs);
  run("release", 7, "usat", {"1/2/3", "bad", "1/2/3/"}, jobs);
  // Each job's result becomes a single done event: count and bytes for info, ok for clear, and the
  // released number for release.
  EXPECT_EQ(window_->scripts(), (std::vector<std::string>{tile_event(5, "done", R"({"bytes":1048576,"count":40})"),
                                                          tile_event(6, "done", R"({"ok":true})"),
                                                          tile_event(7, "done", R"({"released":2})")}));
}

// A throwing job is answered as if it found nothing: zero counts, ok true for clear, and zero
// released.
TEST_F(TileOps, FailedJobsStillAnswer) {
  CacheJobs jobs;
  jobs.count = [](const TileCacheRef&) -> CacheCount { throw std::runtime_error("walk"); };
  jobs.clear = [](const TileCacheRef&) { throw std::runtime_error("clear"); };
  jobs.release = [](const TileCacheRef&, std::string_view, const std::vector<std::string>&) -> uint64_t {
    throw std::runtime_error("release");
  };
  run("info", 0, "", {}, jobs);
  run("clear", -1, "", {}, jobs);
  run("release", 2, "usat", {"1/2/3"}, jobs);
  EXPECT_EQ(window_->scripts(), (std::vector<std::string>{tile_event(0, "done", R"({"bytes":0,"count":0})"),
                                                          tile_event(-1, "done", R"({"ok":true})"),
                                                          tile_event(2, "done", R"({"released":0})")}));
}

// An empty coordinate list yields only a done event with zero counts, with no progress event.
TEST_F(TileOps, CacheWithoutCoordinatesAnswersAtOnce) {
  run("cache", -3, "usat", {});
  EXPECT_EQ(window_->scripts(), (std::vector<std::string>{tile_event(-3, "done", R"({"failed":0,"saved":0})")}));
}

// ---- Bulk saves against the loopback tile server ----

const std::string tile_body = std::string(3000, 't');
// The fixture describes this body's size to the cache as the placeholder's, so an answer with
// exactly these bytes counts as no imagery.
const std::string placeholder_body = [] {
  std::string b;
  for (int i = 0; i < 3; ++i) b += "no imagery here, placeholder tile";
  return b;
}();

// Returns an empty string when the file is missing, because file_size then fails and the buffer
// has length zero.
std::string read_file(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  std::string bytes(ec ? 0 : size, '\0');
  std::ifstream f(path, std::ios::binary);
  f.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// Splits one request's scripts into progress and done payloads by prefix, dropping the closing
// parenthesis; scripts for other ids are ignored.
std::vector<std::string> progress_and_done(const std::vector<std::string>& scripts, int64_t req_id,
                                           std::vector<std::string>* progress) {
  std::vector<std::string> done;
  const std::string p = "window.__tileEvent && window.__tileEvent(" + std::to_string(req_id) + ",\"progress\",";
  const std::string d = "window.__tileEvent && window.__tileEvent(" + std::to_string(req_id) + ",\"done\",";
  for (const auto& s : scripts) {
    if (s.rfind(p, 0) == 0) progress->push_back(s.substr(p.size(), s.size() - p.size() - 1));
    if (s.rfind(d, 0) == 0) done.push_back(s.substr(d.size(), s.size() - d.size() - 1));
  }
  return done;
}

class BulkSave : public test::TileServerTest {
 protected:
  // Parameterised test names contain '/', which cannot appear in a directory name, so each one is
  // replaced.
  static std::string test_dir_name() {
    std::string n = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(n.begin(), n.end(), '/', '_');
    return n;
  }

  void SetUp() override {
    test::TileServerTest::SetUp();
    if (IsSkipped()) return;
    // The process id and test name keep test processes and tests from sharing a directory, and any
    // leftover from an earlier run is removed first.
    dir_ = fs::temp_directory_path() /
           ("tile-ops-" + std::to_string(::getpid()) + "-" + test_dir_name());
    fs::remove_all(dir_);
    root_ = dir_ / "vytiles";
    fs::create_directories(root_);
    std::string error;
    cache_ = create_tile_cache(root_, PlaceholderSpec{placeholder_body.size(), "b7b6cf9fba1b6137731e89e4eaf9987d"},
                               HttpClient::Options{}, error);
    ASSERT_TRUE(cache_) << error;
    // Every target not set otherwise answers 200 with tile_body.
    server().set_default(TileResponse::ok(tile_body));
  }
  // Drops the cache before the server stops and before its directory is deleted.
  void TearDown() override {
    cache_.reset();
    test::TileServerTest::TearDown();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // The request target of a "usat" tile, as the fetch sends it.
  std::string target(std::string_view z, std::string_view x, std::string_view y) {
    // Strips the server origin, leaving the target path that the server records.
    return tile_url(*source_url_template("usat"), z, x, y).substr(server().origin().size());
  }

  // start returns a join handle so a test can run two operations at once; finish blocks until that
  // operation has ended.
  JoinHandle<void> start(std::string op, int64_t req_id, std::vector<std::string> coords, std::string base = "usat") {
    return spawn(rt_.executor(), tile_op_task(rt_, window_, cache_, std::move(op), req_id, std::move(base),
                                              std::move(coords)));
  }
  void finish(JoinHandle<void>& h) {
    asio::co_spawn(rt_.executor(), h.join(), asio::use_future).get();
  }
  void run(std::string op, int64_t req_id, std::vector<std::string> coords, std::string base = "usat") {
    auto h = start(std::move(op), req_id, std::move(coords), std::move(base));
    finish(h);
  }

  // In this cache layout, pinned tiles sit under _saved/<source>/z/x/y.tile.
  fs::path pinned(std::string_view z, std::string_view x, std::string_view y) {
    return root_ / "_saved" / "usat" / z / x / (std::string(y) + ".tile");
  }

  Runtime rt_{4, 2};
  std::shared_ptr<RecordingWindow> window_ = std::make_shared<RecordingWindow>();
  fs::path dir_, root_;
  TileCacheRef cache_;
};

struct ProgressCase {
  size_t tiles;
  std::vector<uint64_t> progress_at;
};

inline void PrintTo(const ProgressCase& c, std::ostream* os) { *os << c.tiles << " tiles"; }

class BulkSaveProgress : public BulkSave, public ::testing::WithParamInterface<ProgressCase> {};

// One progress event follows every 12th finished tile and one the last. 25 tiles give 12, 24 and
// 25, 13 give 12 and 13, and 12 give only 12 because the last tile is also the twelfth.
TEST_P(BulkSaveProgress, EveryTwelfthAndTheLastThenDone) {
  const auto& c = GetParam();
  std::vector<std::string> coords;
  for (size_t i = 0; i < c.tiles; ++i) coords.push_back("7/" + std::to_string(i) + "/9");
  run("cache", 42, coords);

  const auto scripts = window_->scripts();
  // Every script except the last must be progress, and the last is done.
  ASSERT_EQ(scripts.size(), c.progress_at.size() + 1);
  // Progress callbacks may be handed over out of order; "done" comes after all of them.
  std::vector<std::string> progress;
  auto done = progress_and_done({scripts.begin(), scripts.end() - 1}, 42, &progress);
  EXPECT_TRUE(done.empty());
  std::vector<std::string> expected;
  for (auto d : c.progress_at) {
    expected.push_back(R"({"done":)" + std::to_string(d) + R"(,"failed":0,"total":)" + std::to_string(c.tiles) + "}");
  }
  // Both sides are sorted because progress events may arrive in any order.
  std::sort(progress.begin(), progress.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(progress, expected);
  EXPECT_EQ(scripts.back(),
            tile_event(42, "done", R"({"failed":0,"noImagery":0,"saved":)" + std::to_string(c.tiles) + "}"));

  // Every tile was pinned with the server's body.
  for (size_t i = 0; i < c.tiles; ++i) {
    EXPECT_EQ(read_file(pinned("7", std::to_string(i), "9")), tile_body) << i;
  }
}

// The name generator labels each instance by its tile count, for example 25tiles.
INSTANTIATE_TEST_SUITE_P(Cases, BulkSaveProgress,
                         ::testing::Values(ProgressCase{25, {12, 24, 25}}, ProgressCase{12, {12}},
                                           ProgressCase{1, {1}}, ProgressCase{13, {12, 13}}),
                         [](const ::testing::TestParamInfo<ProgressCase>& p) { return std::to_string(p.param.tiles) + "tiles"; });

// Six texts are malformed (trailing slash, two parts, letter, empty text, empty part, leading
// slash) and 5/1/5 gets a 404, so 7 fail. 5/1/1 is downloaded and 5/1/3 is already pinned, so 2
// are saved, with no request for 5/1/3. 5/1/4 answers the placeholder, counts as no imagery, and
// its parent (4, 0, 2) is fetched and pinned.
TEST_F(BulkSave, EachOutcomeIsCountedAndMalformedCoordinatesFetchNothing) {
  fs::create_directories(pinned("5", "1", "3").parent_path());
  std::ofstream(pinned("5", "1", "3"), std::ios::binary) << "already pinned";
  server().set(target("5", "1", "4"), TileResponse::ok(placeholder_body));  // no imagery: parent pinned
  server().set(target("5", "1", "5"), TileResponse::empty(404));
  run("cache", -7,
      {"5/1/1", "5/1/2/", "5/1", "5/1/3", "5/1/4", "5/1/5", "x/1/1", "", "5//1", "/5/1/1"});

  // All ten items finish together, so the only progress event is at 10, followed by done.
  EXPECT_EQ(window_->scripts(),
            (std::vector<std::string>{tile_event(-7, "progress", R"({"done":10,"failed":7,"total":10})"),
                                      tile_event(-7, "done", R"({"failed":7,"noImagery":1,"saved":2})")}));
  auto targets = server().targets();
  std::sort(targets.begin(), targets.end());
  std::vector<std::string> expected{target("5", "1", "1"), target("5", "1", "4"), target("4", "0", "2"),
                                    target("5", "1", "5")};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(targets, expected);
  EXPECT_TRUE(fs::exists(pinned("5", "1", "1")));
  EXPECT_TRUE(fs::exists(pinned("4", "0", "2")));
  // The placeholder answer itself is not pinned.
  EXPECT_FALSE(fs::exists(pinned("5", "1", "4")));
}

// Source names are case-sensitive; an unknown base fails each coordinate without contacting the
// server.
TEST_F(BulkSave, UnknownSourceFailsEveryTileWithoutARequest) {
  run("cache", 3, {"1/1/1", "1/1/2"}, "USAT");
  EXPECT_EQ(window_->scripts(),
            (std::vector<std::string>{tile_event(3, "progress", R"({"done":2,"failed":2,"total":2})"),
                                      tile_event(3, "done", R"({"failed":2,"noImagery":0,"saved":0})")}));
  EXPECT_EQ(server().total_requests(), 0u);
}

// Requests as the server saw them: per request its arrival and the operation it belongs to.
struct Arrivals {
  // Guards seen, which the server's handler appends to as requests arrive.
  std::mutex m;
  std::vector<std::pair<std::chrono::steady_clock::time_point, char>> seen;

  // Most requests of `op` (0: of any) whose answer was pending at one moment. A request is
  // pending from its arrival for at least the server's delay, and its download task holds
  // its permit all that time.
  size_t max_pending(char op, std::chrono::milliseconds delay) {
    std::lock_guard lk(m);
    // Each arrival adds one at its time and removes one at its time plus the delay; a sweep over
    // the sorted edges finds the highest overlap.
    std::vector<std::pair<std::chrono::steady_clock::time_point, int>> edges;
    for (auto& [t, o] : seen) {
      if (op && o != op) continue;
      edges.emplace_back(t, 1);
      edges.emplace_back(t + delay, -1);
    }
    std::sort(edges.begin(), edges.end());  // an end sorts before a start at the same moment
    // Arrivals at 0, 50 and 200 ms with a 150 ms delay give edges +0, +50, -150, -200, +200 and
    // -350, so the count runs 1, 2, 1, 0, 1, 0 and peaks at 2.
    size_t now = 0, most = 0;
    for (auto& e : edges) {
      now += e.second;
      most = std::max(most, now);
    }
    return most;
  }
};

// One save of 18 tiles must reach exactly 6 pending requests. With two saves at once, each stays
// at or below 6 while together they exceed 6, so each operation keeps a limit of its own.
TEST_F(BulkSave, SixFetchesAtATimePerOperationAndTwoOperationsKeepTheirOwn) {
  constexpr auto delay = 150ms;
  Arrivals arrivals;
  // Operation 'a' saves column 1, operation 'b' column 2 (the column ends the target).
  ASSERT_TRUE(target("9", "1", "0").ends_with("/1"));
  server().set_handler([&](std::string_view t) -> std::optional<TileResponse> {
    std::lock_guard lk(arrivals.m);
    arrivals.seen.emplace_back(std::chrono::steady_clock::now(), t.ends_with("/1") ? 'a' : 'b');
    return TileResponse::ok(tile_body).after(delay);
  });
  std::vector<std::string> a, b;
  for (int i = 0; i < 18; ++i) {
    a.push_back("9/1/" + std::to_string(i));
    b.push_back("9/2/" + std::to_string(i));
  }

  run("cache", 1, a);
  EXPECT_EQ(arrivals.max_pending('a', delay), 6u);

  // A fresh window lets the events for ids 11 and 12 be read on their own. Rows 100 to 117 of
  // column 1 avoid the tiles the first run already pinned.
  arrivals.seen.clear();
  window_ = std::make_shared<RecordingWindow>();
  for (int i = 0; i < 18; ++i) a[i] = "9/1/" + std::to_string(100 + i);
  auto ha = start("cache", 11, a);
  auto hb = start("cache", 12, b);
  finish(ha);
  finish(hb);
  EXPECT_LE(arrivals.max_pending('a', delay), 6u);
  EXPECT_LE(arrivals.max_pending('b', delay), 6u);
  EXPECT_GT(arrivals.max_pending(0, delay), 6u);  // more than one save's permits at once

  for (int64_t req : {11, 12}) {
    std::vector<std::string> progress;
    auto done = progress_and_done(window_->scripts(), req, &progress);
    EXPECT_EQ(done, std::vector<std::string>{R"({"failed":0,"noImagery":0,"saved":18})"}) << req;
    std::sort(progress.begin(), progress.end());
    // 18 tiles give progress at the 12th and at the last.
    EXPECT_EQ(progress, (std::vector<std::string>{R"({"done":12,"failed":0,"total":18})",
                                                  R"({"done":18,"failed":0,"total":18})"}))
        << req;
  }
}

TEST_F(BulkSave, ClearWhileASaveRunsLeavesTheSaveToReport) {
  // Answers are delayed 20 ms so that the clear can arrive while the save is under way, after at
  // least 8 requests.
  server().set_default(TileResponse::ok(tile_body).after(20ms));
  std::vector<std::string> coords;
  for (int i = 0; i < 40; ++i) coords.push_back("8/3/" + std::to_string(i));
  auto save = start("cache", 5, coords);
  ASSERT_TRUE(test::wait_until([&] { return server().total_requests() >= 8; }));
  run("clear", 6, {});
  finish(save);

  const auto scripts = window_->scripts();
  EXPECT_NE(std::find(scripts.begin(), scripts.end(), tile_event(6, "done", R"({"ok":true})")), scripts.end());
  std::vector<std::string> progress;
  auto done = progress_and_done(scripts, 5, &progress);
  EXPECT_EQ(progress.size(), 4u);  // 12, 24, 36, 40
  // Saved: what is pinned on disk at the end; the tiles that the clear took are failed.
  size_t on_disk = 0;
  for (int i = 0; i < 40; ++i) on_disk += fs::exists(pinned("8", "3", std::to_string(i)));
  // The clear removed some tiles, so fewer than 40 remain on disk.
  EXPECT_LT(on_disk, 40u);
  const std::string expected = R"({"failed":)" + std::to_string(40 - on_disk) + R"(,"noImagery":0,"saved":)" +
                               std::to_string(on_disk) + "}";
  EXPECT_EQ(done, std::vector<std::string>{expected});
  EXPECT_EQ(scripts.back(), tile_event(5, "done", expected));
  // The clear empties the tree but keeps the root directory itself.
  EXPECT_TRUE(fs::is_directory(root_));
}

// Two tiles of 3000 bytes make info report 6000 bytes in 2 files. Release frees only 6/1/1, since
// 6/1/9 was never saved and 6/1 is malformed, and the released tile stays as an ordinary file.
// After the clear, info reports zero.
TEST_F(BulkSave, InfoReleaseAndClearOnTheRealCache) {
  run("cache", 1, {"6/1/1", "6/1/2"});
  run("info", 2, {});
  run("release", 3, {"6/1/1", "6/1/9", "6/1"});
  EXPECT_TRUE(fs::exists(root_ / "usat" / "6" / "1" / "1.tile"));
  run("clear", 4, {});
  run("info", 5, {});
  const auto scripts = window_->scripts();
  // Six scripts: the save's one progress event and its done, then one done for each of the four
  // later operations.
  ASSERT_EQ(scripts.size(), 6u);
  EXPECT_EQ(scripts[2], tile_event(2, "done", R"({"bytes":6000,"count":2})"));
  EXPECT_EQ(scripts[3], tile_event(3, "done", R"({"released":1})"));
  EXPECT_EQ(scripts[4], tile_event(4, "done", R"({"ok":true})"));
  EXPECT_EQ(scripts[5], tile_event(5, "done", R"({"bytes":0,"count":0})"));
}

}  // namespace
}  // namespace pelliton
