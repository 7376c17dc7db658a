/*
 * Checks the two file helpers against special file kinds in a temporary directory.
 * read_regular_file returns the whole content, embedded NUL included, for a regular file or a
 * symlink to one, and an empty optional, without blocking, for a FIFO, a directory, a device or a
 * missing path. replace_file leaves an owner read/write regular file at the name whatever sat
 * there before, never writes through a symlink, and on failure keeps the old entry and leaves no
 * temporary file.
 */
#include "common/data_file.hpp"

#include "support/serial_peer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

namespace pelliton {
namespace {

namespace fs = std::filesystem;

TEST(ReadRegularFile, TakesOnlyRegularFilesAndNeverBlocks) {
  test::TempDir dir;
  const fs::path file = dir.path() / "file", empty = dir.path() / "empty", fifo = dir.path() / "fifo",
                 link = dir.path() / "link";
  // The embedded NUL and trailing newline check that the content comes back as raw bytes of the
  // exact length.
  std::ofstream(file, std::ios::binary) << std::string("a\0b\n", 4);
  std::ofstream(empty, std::ios::binary);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(file, link);
  EXPECT_EQ(read_regular_file(file), std::string("a\0b\n", 4));
  EXPECT_EQ(read_regular_file(link), std::string("a\0b\n", 4));
  EXPECT_EQ(read_regular_file(empty), "");
  EXPECT_EQ(read_regular_file(fifo), std::nullopt);  // no writer: open(2) would wait for one
  EXPECT_EQ(read_regular_file(dir.path()), std::nullopt);
  // A character device: reading it to its end would never finish.
  EXPECT_EQ(read_regular_file("/dev/zero"), std::nullopt);
  EXPECT_EQ(read_regular_file(dir.path() / "missing"), std::nullopt);
}

TEST(ReplaceFile, ReplacesWhateverSitsAtTheNameWithAnOwnerOnlyRegularFile) {
  test::TempDir dir;
  const fs::path target = dir.path() / "target";
  const std::function<void()> makers[] = {
      [] {},
      [&] { std::ofstream(target) << "old and longer"; },
      [&] { ASSERT_EQ(::mkfifo(target.c_str(), 0644), 0); },  // written into, it would block
      [&] { fs::create_symlink(dir.path() / "elsewhere", target); },
  };
  for (const auto& make : makers) {
    std::error_code ec;
    // Clears the previous round's file so each maker starts from a free name.
    fs::remove(target, ec);
    make();
    ASSERT_TRUE(replace_file(target, "new"));
    // symlink_status looks at the name itself, so a symlink left in place fails here even if its
    // target were regular.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
    EXPECT_EQ(read_regular_file(target), "new");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // The symlink's target never comes into being, so the new content went to the name, not
    // through the link.
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
  }
  // Nothing left behind but the file itself.
  size_t entries = 0;
  // Counting entries catches a temporary file left beside the target.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(ReplaceFile, AFailureLeavesTheNameAndNoTemporaryFile) {
  test::TempDir dir;
  const fs::path target = dir.path() / "target";
  fs::create_directories(target / "inside");  // a directory that is not empty can't be renamed onto
  EXPECT_FALSE(replace_file(target, "new"));
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
  // A missing parent directory is a plain failure, not an error thrown.
  EXPECT_FALSE(replace_file(dir.path() / "no-such-dir" / "target", "new"));
}

}  // namespace
}  // namespace pelliton
