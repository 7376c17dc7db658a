/*
 * Tests the Linux directory helpers against fake environments and a temporary folder. xdg_home and
 * web_view_dirs read variables only through an EnvLookup built from a map, so the real environment
 * is never read or changed. make_private_dir and adopt_dir run on real paths inside a
 * test::TempDir. Modes are read with symlink_status, so a link is judged as itself and not as its
 * target.
 */
#include "linux/xdg_dirs.hpp"

#include "support/serial_peer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

namespace pelliton {
namespace {

namespace fs = std::filesystem;

// The map is moved into the lambda, so the returned c_str pointers stay valid as long as the
// lookup object lives. A name not in the map gives nullptr, as an unset variable would.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> const char* {
    const auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

TEST(XdgHome, AnAbsoluteVariableElseTheDefaultUnderAnAbsoluteHome) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<fs::path> data, config, cache;
  };
  // Each row gives an environment and the expected data, config and cache results. A value counts
  // only if it is absolute. With HOME missing or relative, only an absolute XDG variable still
  // gives an answer: the fourth row yields /d for data and nothing for the other two.
  const Case cases[] = {
      {{{"HOME", "/h"}}, "/h/.local/share", "/h/.config", "/h/.cache"},
      {{{"HOME", "/h"}, {"XDG_DATA_HOME", "/d"}, {"XDG_CONFIG_HOME", "/c"}, {"XDG_CACHE_HOME", "/k"}}, "/d", "/c", "/k"},
      // Relative or empty values are invalid: ignored, never taken relative to the working directory.
      {{{"HOME", "/h"}, {"XDG_DATA_HOME", "rel/data"}, {"XDG_CONFIG_HOME", ""}, {"XDG_CACHE_HOME", "./k"}},
       "/h/.local/share", "/h/.config", "/h/.cache"},
      {{{"XDG_DATA_HOME", "/d"}}, "/d", std::nullopt, std::nullopt},
      {{{"HOME", "h"}, {"XDG_CACHE_HOME", "k"}}, std::nullopt, std::nullopt, std::nullopt},
      {{}, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto env = env_of(c.env);
    EXPECT_EQ(xdg_home(XdgHome::Data, env), c.data);
    EXPECT_EQ(xdg_home(XdgHome::Config, env), c.config);
    EXPECT_EQ(xdg_home(XdgHome::Cache, env), c.cache);
  }
}

TEST(WebViewDirs, UnderTheProgramsOwnIdentifier) {
  // Data is the data home plus the identifier and webview. Cache is the cache home plus the
  // identifier only, here /k/org.example.app.
  const auto dirs = web_view_dirs("org.example.app", env_of({{"HOME", "/h"}, {"XDG_CACHE_HOME", "/k"}}));
  ASSERT_TRUE(dirs);
  EXPECT_EQ(dirs->data, "/h/.local/share/org.example.app/webview");
  EXPECT_EQ(dirs->cache, "/k/org.example.app");
  // A relative XDG_DATA_HOME is dropped, so data falls back to the HOME default. Cache is unset
  // and also falls back to HOME.
  const auto relative = web_view_dirs("org.example.app", env_of({{"HOME", "/h"}, {"XDG_DATA_HOME", "d"}}));
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative->data, "/h/.local/share/org.example.app/webview");
  EXPECT_EQ(relative->cache, "/h/.cache/org.example.app");
  EXPECT_FALSE(web_view_dirs("org.example.app", env_of({{"XDG_DATA_HOME", "/d"}})));  // no cache home
}

// Only the permission bits are kept. They are those of the path itself, so a symlink's target is
// never consulted.
fs::perms mode_of(const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::all; }

TEST(MakePrivateDir, CreatesOrTightensADirectoryButNeverFollowsALink) {
  test::TempDir tmp;
  // The missing parents a and b are created as well, and the final directory must end at
  // owner-only, 0700.
  const fs::path fresh = tmp.path() / "a" / "b" / "fresh";
  ASSERT_TRUE(make_private_dir(fresh));
  EXPECT_EQ(mode_of(fresh), fs::perms::owner_all);

  const fs::path old = tmp.path() / "old";
  fs::create_directories(old);
  fs::permissions(old, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  ASSERT_TRUE(make_private_dir(old));
  EXPECT_EQ(mode_of(old), fs::perms::owner_all);

  // open is made world-accessible on purpose: if make_private_dir followed link, open would drop
  // to 0700, and the last check rules that out.
  const fs::path file = tmp.path() / "file", link = tmp.path() / "link", open = tmp.path() / "open";
  std::ofstream(file) << "x";
  fs::create_directories(open);
  fs::permissions(open, fs::perms::all);
  fs::create_directory_symlink(open, link);
  EXPECT_FALSE(make_private_dir(file));
  EXPECT_FALSE(make_private_dir(link));
  EXPECT_EQ(mode_of(open), fs::perms::all);
}

TEST(AdoptDir, MovesAnOldDirectoryOnlyWhereNothingIsYet) {
  test::TempDir tmp;
  const fs::path old = tmp.path() / "pelliton", to = tmp.path() / "org.example.app" / "webview";
  fs::create_directories(old / "localstorage");
  std::ofstream(old / "localstorage" / "kept") << "settings";
  // to's parent org.example.app does not exist yet, so a true result with kept inside shows it was
  // created along the way.
  EXPECT_TRUE(adopt_dir(old, to));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(to / "localstorage" / "kept"));

  // old is recreated with new content so that the second call meets a target that is already
  // there.
  fs::create_directories(old / "other");
  EXPECT_FALSE(adopt_dir(old, to));  // the new place is taken: both stay as they are
  EXPECT_TRUE(fs::exists(old / "other"));
  EXPECT_FALSE(fs::exists(to / "other"));

  const fs::path link = tmp.path() / "link", elsewhere = tmp.path() / "elsewhere";
  fs::create_directory_symlink(old, link);
  // Neither a symlink to a directory nor a missing source is moved, and in both cases elsewhere
  // must not appear.
  EXPECT_FALSE(adopt_dir(link, elsewhere));
  EXPECT_FALSE(adopt_dir(tmp.path() / "missing", elsewhere));
  EXPECT_FALSE(fs::exists(elsewhere));
}

}  // namespace
}  // namespace pelliton
