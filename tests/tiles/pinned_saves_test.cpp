// Bulk saves onto real small file systems (a full tmpfs, a read-only one, an ext4 image cut
// off as by a power cut) and through failing file calls: what a save reports as saved is a
// whole tile on disk.
#include <fcntl.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/recording_window.hpp"
#include "tiles/cache_tree.hpp"
#include "support/tile_server_fixture.hpp"
#include "tiles/cache_files.hpp"
#include "tiles/cache_jobs.hpp"
#include "tiles/scheme_server.hpp"
#include "tiles/sources.hpp"
#include "tiles/tile_cache.hpp"
#include "tiles/tile_ops.hpp"

extern char** environ;

namespace pelliton {
namespace {

namespace fs = std::filesystem;
using test::RecordingWindow;
using test::TileResponse;

// The ext4 ioctl that stops the file system at once, as a power cut would: with this flag
// neither data nor the journal is written out.
#ifndef EXT4_IOC_SHUTDOWN
#define EXT4_IOC_SHUTDOWN _IOR('X', 125, uint32_t)
#endif
constexpr uint32_t kShutdownNoLogFlush = 0x2;

// Runs a program with its output discarded; its exit status, or -1.
int run_program(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The body the server gives each tile: its own bytes, `size` long.
std::string body_for(std::string_view target, size_t size) {
  std::string b("\x89PNG\r\n\x1a\n", 8);
  while (b.size() < size) b.append(target).append(1, ' ');
  b.resize(size);
  return b;
}

struct Outcome {
  int64_t failed = -1, no_imagery = -1, saved = -1;
};

class PinnedSaves : public test::TileServerTest {
 protected:
  void SetUp() override {
    test::TileServerTest::SetUp();
    if (IsSkipped()) return;
    dir_ = fs::temp_directory_path() / ("pinned-saves-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "mnt");
    server().set_handler([this](std::string_view t) { return TileResponse::ok(body_for(t, tile_size_)); });
  }
  void TearDown() override {
    cache_.reset();
    if (mounted_) ::umount2(mnt().c_str(), MNT_DETACH);
    test::TileServerTest::TearDown();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  fs::path mnt() const { return dir_ / "mnt"; }
  fs::path root() const { return mnt() / "vytiles"; }

  bool mount_tmpfs(const char* options) {
    if (::mount("tmpfs", mnt().c_str(), "tmpfs", 0, options) != 0) return false;
    mounted_ = true;
    return true;
  }

  void make_cache() {
    std::string error;
    cache_ = create_tile_cache(root(), PlaceholderSpec{}, HttpClient::Options{}, error);
    ASSERT_TRUE(cache_) << error;
  }

  // Each case of a table starts from an empty cache and a window that has seen nothing.
  void fresh_cache() {
    std::error_code ec;
    fs::remove_all(root(), ec);
    fs::create_directories(root());
    make_cache();
    window_ = std::make_shared<RecordingWindow>();
  }

  std::vector<std::string> column(int n, int z = 9, int x = 3) {
    std::vector<std::string> coords;
    for (int i = 0; i < n; ++i) coords.push_back(std::to_string(z) + "/" + std::to_string(x) + "/" + std::to_string(i));
    return coords;
  }

  std::future<void> start_save(int64_t req_id, std::vector<std::string> coords) {
    return asio::co_spawn(rt_.executor(),
                          tile_op_task(rt_, window_, cache_, "cache", req_id, "usat", std::move(coords)),
                          asio::use_future);
  }

  Outcome save(int64_t req_id, std::vector<std::string> coords) {
    start_save(req_id, std::move(coords)).get();
    return outcome(req_id);
  }

  // The save's "done", once it has come.
  Outcome outcome(int64_t req_id) {
    const std::string prefix =
        "window.__tileEvent && window.__tileEvent(" + std::to_string(req_id) + ",\"done\",";
    Outcome o;
    for (const auto& s : window_->scripts()) {
      if (s.rfind(prefix, 0) != 0) continue;
      auto j = Json::parse(s.substr(prefix.size(), s.size() - prefix.size() - 1));
      o = Outcome{j["failed"].get<int64_t>(), j["noImagery"].get<int64_t>(), j["saved"].get<int64_t>()};
    }
    return o;
  }

  // Pinned tiles on disk with their content; every other file below the root.
  std::map<std::string, std::string> pinned_on_disk(std::vector<std::string>* others = nullptr) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    if (!fs::exists(root(), ec)) return out;
    for (auto& e : fs::recursive_directory_iterator(root())) {
      if (e.is_directory()) continue;
      const std::string rel = fs::relative(e.path(), root()).string();
      if (rel.rfind("_saved/", 0) == 0 && e.path().extension() == ".tile") {
        out[rel] = testing::read_file(e.path());
      } else if (others) {
        others->push_back(rel);
      }
    }
    return out;
  }

  std::string target_of(const std::string& z, const std::string& x, const std::string& y) {
    return tile_url(*source_url_template("usat"), z, x, y).substr(server().origin().size());
  }

  // Every pinned tile is whole: exactly what the server sent for it.
  void expect_whole(const std::map<std::string, std::string>& pinned) {
    for (const auto& [rel, content] : pinned) {
      // _saved/usat/z/x/y.tile -> the tile's request target
      fs::path p(rel);
      const std::string y = p.stem().string(), x = p.parent_path().filename().string(),
                        z = p.parent_path().parent_path().filename().string();
      EXPECT_EQ(content, body_for(target_of(z, x, y), tile_size_)) << rel;
    }
  }

  SchemeResponse browse(const std::string& path) {
    return asio::co_spawn(rt_.executor(), serve_tile(cache_, path), asio::use_future).get();
  }

  size_t tile_size_ = 15000;
  Runtime rt_{4, 2};
  std::shared_ptr<RecordingWindow> window_ = std::make_shared<RecordingWindow>();
  fs::path dir_;
  bool mounted_ = false;
  TileCacheRef cache_;
};

TEST_F(PinnedSaves, FullDiskCountsOnlyTheTilesOnDisk) {
  if (!mount_tmpfs("size=256k,mode=0755")) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  fs::create_directories(root());
  make_cache();
  const Outcome o = save(1, column(40));
  std::vector<std::string> others;
  const auto pinned = pinned_on_disk(&others);
  EXPECT_GT(o.failed, 0);
  EXPECT_GT(o.saved, 0);
  EXPECT_EQ(o.no_imagery, 0);
  EXPECT_EQ(o.failed + o.saved, 40);
  EXPECT_EQ(static_cast<int64_t>(pinned.size()), o.saved);
  expect_whole(pinned);
  EXPECT_TRUE(others.empty()) << others.front();  // no temporary file left behind
  // The last progress tells the same failures as the end.
  const std::string last_progress = "\"progress\",{\"done\":40,\"failed\":" + std::to_string(o.failed) + ",";
  const auto scripts = window_->scripts();
  EXPECT_EQ(std::count_if(scripts.begin(), scripts.end(),
                          [&](const std::string& s) { return s.find(last_progress) != std::string::npos; }),
            1);

  // Browsing still answers with the downloaded tile, though it cannot be cached.
  const auto r = browse("/t/usat/9/4/1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, body_for(target_of("9", "4", "1"), tile_size_));
}

TEST_F(PinnedSaves, ReadOnlyCacheSavesNothingAndSaysSo) {
  if (!mount_tmpfs("size=1m,mode=0755")) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  fs::create_directories(root());
  ASSERT_EQ(::mount(nullptr, mnt().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
  make_cache();
  const Outcome o = save(2, column(3));
  EXPECT_EQ(o.failed, 3);
  EXPECT_EQ(o.saved, 0);
  std::vector<std::string> others;
  EXPECT_TRUE(pinned_on_disk(&others).empty());
  EXPECT_TRUE(others.empty());
  EXPECT_EQ(browse("/t/usat/9/3/0").status, 200);
}

// Failures a real disk gives rarely on demand, through the cache's file calls.
std::atomic<int> g_fail_errno{0};
// The first bytes go in, then the write fails: a torn temporary file.
ssize_t failing_write(int fd, const void* data, size_t size) {
  if (::lseek(fd, 0, SEEK_CUR) > 0) {
    errno = g_fail_errno.load();
    return -1;
  }
  return ::write(fd, data, std::min<size_t>(size, 100));
}
int failing_rename(const char*, const char*) {
  errno = g_fail_errno.load();
  return -1;
}
int failing_syncfs(int) {
  errno = g_fail_errno.load();
  return -1;
}

TEST_F(PinnedSaves, FailedWriteRenameOrSyncCountsAsFailed) {
  struct Case {
    const char* name;
    CacheFileOps ops;
    int error;
  };
  CacheFileOps write_fails = default_cache_file_ops(), rename_fails = write_fails, sync_fails = write_fails;
  write_fails.write = failing_write;
  rename_fails.rename = failing_rename;
  sync_fails.syncfs = failing_syncfs;
  const Case cases[] = {{"write: EIO", write_fails, EIO},
                        {"write: ENOSPC", write_fails, ENOSPC},
                        {"rename: EACCES", rename_fails, EACCES},
                        {"sync: EIO", sync_fails, EIO}};
  int64_t req = 10;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fresh_cache();
    cache_->file_ops = k.ops;
    g_fail_errno = k.error;
    ++req;
    const Outcome o = save(req, column(5, 10, static_cast<int>(req)));
    EXPECT_EQ(o.failed, 5);
    EXPECT_EQ(o.saved, 0);
    std::vector<std::string> others;
    // After a failed sync the save removes what it wrote: nothing left can pass for pinned.
    EXPECT_TRUE(pinned_on_disk(&others).empty());
    EXPECT_TRUE(others.empty()) << others.front();
  }
}

// The kernel reports a write-back error to one sync only: a save after a failed one must not
// take the tiles that the failed save wrote for pinned, but download and sync them again.
// Where they cannot be removed (here the file system went read-only at the failed sync, as
// ext4 does on errors), they are remembered as unsynced for the rest of the run.
fs::path g_remount_at;
int syncfs_fails_read_only(int) {
  ::mount(nullptr, g_remount_at.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr);
  errno = EIO;
  return -1;
}

TEST_F(PinnedSaves, RetryAfterAFailedSyncDownloadsAndSyncsAgain) {
  if (!mount_tmpfs("size=1m,mode=0755")) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  struct Case {
    const char* name;
    int (*syncfs)(int);
    size_t left_after_failure;
  };
  const Case cases[] = {{"files removed", failing_syncfs, 0}, {"read-only: files stay", syncfs_fails_read_only, 5}};
  int64_t req = 20;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fresh_cache();
    cache_->file_ops.syncfs = k.syncfs;
    g_fail_errno = EIO;
    g_remount_at = mnt();
    const auto coords = column(5, 11, static_cast<int>(req));
    const size_t before = server().total_requests();
    const Outcome failed = save(++req, coords);
    EXPECT_EQ(failed.saved, 0);
    EXPECT_EQ(failed.failed, 5);
    EXPECT_EQ(pinned_on_disk().size(), k.left_after_failure);

    ASSERT_EQ(::mount(nullptr, mnt().c_str(), nullptr, MS_REMOUNT, nullptr), 0) << std::strerror(errno);
    cache_->file_ops = default_cache_file_ops();
    const Outcome retried = save(++req, coords);
    EXPECT_EQ(retried.saved, 5);
    EXPECT_EQ(retried.failed, 0);
    EXPECT_EQ(server().total_requests(), before + 10);  // every tile downloaded twice
    const auto pinned = pinned_on_disk();
    EXPECT_EQ(pinned.size(), 5u);
    expect_whole(pinned);

    // Synced now: a third save finds them pinned.
    const Outcome third = save(++req, coords);
    EXPECT_EQ(third.saved, 5);
    EXPECT_EQ(server().total_requests(), before + 10);
  }
}

// Renames of pinned tiles past the first `free` wait until the test opens the gate: the save
// then stands still with a known set of tiles on disk while the test clears or releases.
struct RenameGate {
  std::mutex m;
  std::condition_variable cv;
  int free = 0;
  int admitted = 0;
  int renamed = 0;
  bool open = false;
};
RenameGate* g_gate = nullptr;

int gated_rename(const char* from, const char* to) {
  RenameGate& g = *g_gate;
  {
    std::unique_lock lk(g.m);
    if (++g.admitted > g.free) g.cv.wait_for(lk, std::chrono::seconds(30), [&] { return g.open; });
  }
  const int rc = ::rename(from, to);
  const int err = errno;
  {
    std::lock_guard lk(g.m);
    if (rc == 0) ++g.renamed;
  }
  g.cv.notify_all();
  errno = err;
  return rc;
}

// A clear or a release while a save runs takes tiles that the save had pinned: its "done"
// counts them as failed, and what it reports saved is what is pinned on disk.
TEST_F(PinnedSaves, ClearOrReleaseDuringASaveCountsTheTilesTheyTookAsFailed) {
  struct Case {
    const char* name;
    bool clear;  // else release every listed tile
  };
  int64_t req = 30;
  for (const Case k : {Case{"clear", true}, Case{"release", false}}) {
    SCOPED_TRACE(k.name);
    fresh_cache();
    RenameGate gate;
    gate.free = 6;
    g_gate = &gate;
    cache_->file_ops.rename = gated_rename;

    const auto coords = column(12, 12, static_cast<int>(req));
    auto running = start_save(++req, coords);
    {
      std::unique_lock lk(gate.m);
      ASSERT_TRUE(gate.cv.wait_for(lk, std::chrono::seconds(30), [&] { return gate.renamed == 6; }));
    }
    ASSERT_EQ(pinned_on_disk().size(), 6u);
    uint64_t released = 0;
    if (k.clear) {
      clear_cache(cache_);
    } else {
      released = release_pinned(cache_, "usat", coords);
    }
    {
      std::lock_guard lk(gate.m);
      gate.open = true;
    }
    gate.cv.notify_all();
    ASSERT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    running.get();

    const Outcome o = outcome(req);
    std::vector<std::string> others;
    const auto pinned = pinned_on_disk(&others);
    EXPECT_EQ(o.saved, 6);
    EXPECT_EQ(o.failed, 6);
    EXPECT_EQ(static_cast<int64_t>(pinned.size()), o.saved);
    expect_whole(pinned);
    if (!k.clear) {
      EXPECT_EQ(released, 6u);
      EXPECT_EQ(others.size(), 6u);  // the released tiles, ordinary now
    } else {
      EXPECT_TRUE(others.empty()) << others.front();
    }
    g_gate = nullptr;
  }
}

// Download tasks that end abnormally (here every request aborted by the client's shutdown,
// held ones and later ones alike) count as failed, not as saved.
TEST_F(PinnedSaves, TasksThatEndAbnormallyCountAsFailed) {
  fs::create_directories(root());
  make_cache();
  server().set_handler([this](std::string_view t) -> std::optional<TileResponse> {
    // Tiles 0 to 2 come at once; the server holds every other.
    for (int y = 0; y < 3; ++y)
      if (t == target_of("13", "5", std::to_string(y))) return TileResponse::ok(body_for(t, tile_size_));
    return TileResponse::hang();
  });
  auto running = start_save(40, column(12, 13, 5));
  // Six held: the three answered tiles are pinned and their lanes hold the next ones.
  ASSERT_TRUE(test::wait_until([&] { return server().hanging() == 6; }));
  cache_->client->shutdown();
  ASSERT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  running.get();

  const Outcome o = outcome(40);
  const auto pinned = pinned_on_disk();
  EXPECT_EQ(o.saved, 3);
  EXPECT_EQ(o.failed, 9);
  EXPECT_EQ(o.no_imagery, 0);
  EXPECT_EQ(static_cast<int64_t>(pinned.size()), o.saved);
  expect_whole(pinned);
}

// 300 tiles saved onto ext4, then the file system is cut off at once, as by a power cut:
// every tile reported saved comes back whole, and a second save finds them all pinned.
TEST_F(PinnedSaves, SavedTilesSurviveAPowerCut) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting an ext4 image needs root";
  const fs::path image = dir_ / "cache.img";
  {
    std::ofstream(image, std::ios::binary).close();
    fs::resize_file(image, 32u << 20);
  }
  if (run_program({"mkfs.ext4", "-q", "-F", image.string()}) != 0) GTEST_SKIP() << "mkfs.ext4 is not available";
  auto mount_image = [&] { return run_program({"mount", "-o", "loop", image.string(), mnt().string()}) == 0; };
  if (!mount_image()) GTEST_SKIP() << "cannot loop-mount an ext4 image here";
  mounted_ = true;
  fs::create_directories(root());
  tile_size_ = 4000;
  make_cache();
  const Outcome o = save(1, column(300));
  EXPECT_EQ(o.failed, 0);
  EXPECT_EQ(o.saved, 300);

  {
    const int fd = ::open(mnt().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    uint32_t flags = kShutdownNoLogFlush;
    const int rc = ::ioctl(fd, EXT4_IOC_SHUTDOWN, &flags);
    ::close(fd);
    ASSERT_EQ(rc, 0) << std::strerror(errno);
  }
  cache_.reset();
  ASSERT_EQ(::umount2(mnt().c_str(), 0), 0) << std::strerror(errno);
  mounted_ = false;
  ASSERT_TRUE(mount_image());
  mounted_ = true;

  const auto pinned = pinned_on_disk();
  EXPECT_EQ(pinned.size(), 300u);
  expect_whole(pinned);

  make_cache();
  const size_t requests = server().total_requests();
  window_ = std::make_shared<RecordingWindow>();
  const Outcome again = save(2, column(300));
  EXPECT_EQ(again.saved, 300);
  EXPECT_EQ(server().total_requests(), requests);
}

}  // namespace
}  // namespace pelliton
