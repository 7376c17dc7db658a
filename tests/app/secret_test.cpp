/*
 * Tests how the app keeps the secret filled into the page script. load_or_create_secret_in returns
 * the text accepted_secret extracts from the file "secret". When no fit text is there, it draws 32
 * bytes through the RandomFill hook, writes them as hex_secret's 64 lower-case hex digits and
 * stores them owner-only. The fixture uses one directory per process and test name, cleared before
 * and after. Other cases cover unwritable places, non-regular files, a failing random source and
 * the exit of load_or_create_secret.
 */
#include "app/secret.hpp"

#include "fake_shell.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <regex>
#include <set>

namespace pelliton {
namespace {

namespace fs = std::filesystem;

// A 64-digit lower-case hex secret, the form a freshly made secret has.
const std::string kHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class SecretFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("secret-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }

  void write(const std::string& content) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "secret", std::ios::binary) << content;
  }
  std::string file() const {
    const auto p = dir_ / "secret";
    std::ifstream in(p, std::ios::binary);
    std::string out;
    char buf[4096];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) out.append(buf, static_cast<size_t>(in.gcount()));
    return out;
  }
  // Expects a secret and returns "" when there is none, so a failure shows as a failed
  // expectation; err is ignored.
  std::string load(const RandomFill& random = os_random_fill) {
    int err = 0;
    auto s = load_or_create_secret_in(dir_, random, err);
    EXPECT_TRUE(s);
    return s.value_or("");
  }

  fs::path dir_;
};

// Exactly 64 lower-case hex digits, as hex_secret makes from 32 bytes.
bool fresh(const std::string& s) { return std::regex_match(s, std::regex("[0-9a-f]{64}")); }

TEST(AcceptedSecret, StripsUnicodeWhiteSpaceAndCountsBytes) {
  std::string e_acute_32, e_acute_64;
  for (int i = 0; i < 32; ++i) e_acute_32 += "\xc3\xa9";
  e_acute_64 = e_acute_32 + e_acute_32;
  struct Case {
    std::string content;
    std::optional<std::string> secret;
  };
  // Unicode white space is stripped from both ends, then the rest must be exactly 64 bytes of
  // valid UTF-8. Inner spaces, quotes and upper case stay as they are. So 32 two-byte characters
  // pass and 64 do not.
  const Case cases[] = {
      {kHex, kHex},
      {kHex + "\n", kHex},
      {kHex + "\r\n", kHex},
      {"  \t" + kHex, kHex},
      {"\xc2\x85\xc2\xa0" + kHex + "\xe3\x80\x80\xe2\x80\xa8\x0b\x0c", kHex},  // NEL, NBSP, ideographic space, LS
      {"\xe1\x9a\x80\xe2\x80\x8a" + kHex + "\xe2\x80\xaf\xe2\x81\x9f", kHex},
      {std::string(64, 'A'), std::string(64, 'A')},
      {std::string(30, 'a') + " \"\\" + std::string(31, 'b'), std::string(30, 'a') + " \"\\" + std::string(31, 'b')},
      {e_acute_32, e_acute_32},
      {e_acute_64, std::nullopt},
      {"\xe2\x80\x8b" + kHex.substr(3), "\xe2\x80\x8b" + kHex.substr(3)},  // U+200B is no white space
      {kHex.substr(1), std::nullopt},
      {kHex + "0", std::nullopt},
      {"", std::nullopt},
      {"   \n", std::nullopt},
      {kHex.substr(0, 63) + "\xff", std::nullopt},
      {kHex + "\n\xc0\x80", std::nullopt},  // invalid UTF-8 anywhere
  };
  for (const auto& c : cases) EXPECT_EQ(accepted_secret(c.content), c.secret) << c.content;
}

TEST(HexSecret, TwoLowerCaseDigitsPerByteFirstByteFirst) {
  // Byte i is i*8+1, so byte 0 gives "01", byte 2 gives "11" and byte 30 gives "f1"; byte 31 is
  // set to 0xff and gives the final "ff".
  std::array<uint8_t, 32> b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 8 + 1);
  b[31] = 0xff;
  EXPECT_EQ(hex_secret(b), "010867e6fa61802a2c7204fcf2daa959ec87f32b5de89cb9ce020b9089aac49c");
}

TEST_F(SecretFile, AStoredSecretIsReturnedAndTheFileLeftAsItIs) {
  for (const std::string& content : {kHex + "\r\n", "  " + std::string(64, 'F')}) {
    write(content);
    // Fails the test if called, showing that a readable secret is reused without drawing new
    // bytes.
    auto random_called = [](std::span<uint8_t>) -> std::optional<int> {
      ADD_FAILURE() << "no new secret wanted";
      return std::nullopt;
    };
    EXPECT_EQ(load(random_called), accepted_secret(content).value());
    // The file keeps its padding and line end; only the returned value is trimmed.
    EXPECT_EQ(file(), content);
  }
}

TEST_F(SecretFile, AMissingOrUnfitFileIsReplacedByAFreshOwnerOnlySecret) {
  for (const std::string& content : {std::string("<missing>"), std::string(), kHex.substr(1), kHex + "0",
                                    std::string("\xff") + kHex.substr(1)}) {
    if (content == "<missing>") {
      fs::remove_all(dir_);  // the directory too: it is created
    } else {
      write(content);
      // Making the old file world-readable checks that the rewrite sets the mode to owner read and
      // write rather than keeping the old one.
      fs::permissions(dir_ / "secret", fs::perms::all);  // an old world-readable file
    }
    const std::string secret = load();
    EXPECT_TRUE(fresh(secret)) << secret;
    EXPECT_EQ(file(), secret);
    EXPECT_EQ(fs::status(dir_ / "secret").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST_F(SecretFile, TheSecretComesFromTheRandomSource) {
  auto fixed = [](std::span<uint8_t> out) -> std::optional<int> {
    // Byte i gets 0xa0+i, so the 32 bytes read back as a0 through bf.
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(0xa0 + i);
    return std::nullopt;
  };
  EXPECT_EQ(load(fixed), "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf");
}

// No directory can be made under /proc, so nothing is stored and each call draws its own secret,
// which the inequality shows.
TEST(LoadOrCreateSecretIn, WithoutAWritableDirectoryEachStartHasItsOwnSecret) {
  int err = 0;
  const auto a = load_or_create_secret_in("/proc/no-such-dir", os_random_fill, err);
  const auto b = load_or_create_secret_in("/proc/no-such-dir", os_random_fill, err);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(fresh(*a));
  EXPECT_TRUE(fresh(*b));
  EXPECT_NE(*a, *b);
}

TEST_F(SecretFile, WhereTheFileCannotBeWrittenEachStartHasItsOwnSecret) {
  // A directory standing where the file belongs: neither readable as text nor writable.
  fs::create_directories(dir_ / "secret");
  // Both starts still get a secret though none can be stored, and the directory in the file's
  // place is left alone.
  const std::string a = load(), b = load();
  EXPECT_TRUE(fresh(a));
  EXPECT_NE(a, b);
  EXPECT_TRUE(fs::is_directory(dir_ / "secret"));
}

TEST_F(SecretFile, AnythingButARegularFileIsUnreadableAndReplacedByARegularOne) {
  // A FIFO would hold open(2) until a writer came, a device would be read without end; a
  // link counts by what it points to.
  const std::function<void(const fs::path&)> makers[] = {
      [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
      [](const fs::path& p) {
        ASSERT_EQ(::mkfifo((p.string() + "-fifo").c_str(), 0600), 0);
        fs::create_symlink(p.string() + "-fifo", p);
      },
      [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
  };
  // For each maker the directory is rebuilt, and load must replace the entry with a regular
  // owner-only file rather than read or follow it.
  for (const auto& make : makers) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    make(dir_ / "secret");
    const std::string secret = load();
    EXPECT_TRUE(fresh(secret)) << secret;
    // symlink_status looks at the entry itself, so a link left in place would not count as a
    // regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ / "secret")));
    EXPECT_EQ(file(), secret);
    EXPECT_EQ(fs::status(dir_ / "secret").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // Only the secret is left beside what was there: no temporary file.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
    // At most the secret plus the FIFO one of the links pointed to.
    EXPECT_LE(entries, 2u);
    // A second load reads back the stored value rather than making a new one.
    EXPECT_EQ(load(), secret);  // and the next start reads it
  }
}

TEST_F(SecretFile, ARandomSourceFailureGivesItsCodeAndWritesNothing) {
  int err = 0;
  // A RandomFill reports failure by returning an errno value; nullopt means the buffer was filled.
  auto failing = [](std::span<uint8_t>) -> std::optional<int> { return ENOSYS; };
  EXPECT_FALSE(load_or_create_secret_in(dir_, failing, err));
  EXPECT_EQ(err, ENOSYS);
  EXPECT_FALSE(fs::exists(dir_ / "secret"));
}

TEST(LoadOrCreateSecret, StopsStartUpWithoutTheDataDirectoryOrRandomBytes) {
  // The threadsafe style runs each death test in a freshly started copy of the test binary.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Both failures exit with 101 and one line on stderr: the shell's error after "app data dir: ",
  // or the errno text and number after "random: ".
  EXPECT_EXIT(
      {
        test::FakeShellApp app;
        app.data_dir_calls_ok = 0;
        (void)load_or_create_secret(app);
      },
      ::testing::ExitedWithCode(101), "^app data dir: no home directory found\n$");
  EXPECT_EXIT(
      {
        test::FakeShellApp app;
        app.data_dir = "/proc/no-such-dir";  // nothing can be read or written there
        (void)load_or_create_secret(app, [](std::span<uint8_t>) -> std::optional<int> { return ENOSYS; });
      },
      ::testing::ExitedWithCode(101), "^random: Function not implemented \\(os error 38\\)\n$");
}

TEST(OsRandomFill, FillsAndDiffers) {
  std::array<uint8_t, 32> a{}, b{};
  // os_random_fill returns nullopt on success, so EXPECT_FALSE checks that both draws worked.
  EXPECT_FALSE(os_random_fill(a));
  EXPECT_FALSE(os_random_fill(b));
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace pelliton
