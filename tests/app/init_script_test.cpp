#include "app/init_script.hpp"

#include "common/json_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pelliton {
namespace {

size_t count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST(InitScript, IsAsciiWithCrlfLineEndsAndEachPlaceholderOnce) {
  const std::string_view s = init_script_template();
  ASSERT_FALSE(s.empty());
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    ASSERT_LT(c, 0x80) << i;
    if (c == '\n') {
      ASSERT_TRUE(i > 0 && s[i - 1] == '\r') << "bare LF at " << i;
    }
    if (c == '\r') {
      ASSERT_TRUE(i + 1 < s.size() && s[i + 1] == '\n') << "bare CR at " << i;
    }
  }
  EXPECT_EQ(count(s, "__VY_PLATFORM__"), 1u);
  EXPECT_EQ(count(s, "__VY_SECRET__"), 1u);
  EXPECT_EQ(count(s, "__VY_TILE_BASE__"), 1u);
}

TEST(ReplacePlaceholder, ReplacesNonOverlappingOccurrencesWithoutRescanning) {
  struct Case {
    std::string text, token, value, out;
  };
  const Case cases[] = {
      {"a_X_b_X_", "_X_", "1", "a1b1"},
      {"_X_X_", "_X_", "!", "!X_"},        // non-overlapping, left to right
      {"_X_", "_X_", "_X__X_", "_X__X_"},  // the inserted text is not scanned again
      {"none", "_X_", "1", "none"},
      {"", "_X_", "1", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_placeholder(c.text, c.token, c.value), c.out) << c.text;
}

TEST(InitScript, FillsPlatformSecretAndTileBaseAsJsonLiterals) {
  std::string s = fill_platform(init_script_template(), platform_name);
  EXPECT_EQ(count(s, "__VY_PLATFORM__"), 0u);
  EXPECT_EQ(count(s, "__VY_SECRET__"), 1u);
  EXPECT_EQ(count(s, "\"linux\""), 1u);
  const std::string secret(64, 'a');
  s = fill_secret_and_tile_base(s, secret, tile_base);
  EXPECT_EQ(count(s, "\"" + secret + "\""), 1u);
  EXPECT_EQ(count(s, "\"vytile://t/\""), 1u);
  EXPECT_EQ(count(s, "__VY_"), 0u);
}

TEST(InitScript, ASecretWithQuotesOrBackslashesStaysOneStringLiteral) {
  const std::string secret = std::string(30, 'a') + "\"\\';\r\n</script>" + std::string(19, 'b');
  const std::string s = fill_secret_and_tile_base("x=__VY_SECRET__;", secret, tile_base);
  EXPECT_EQ(s, "x=" + json_string_value(secret) + ";");
}

// The tile base step runs over the inserted secret. Were the token inside the secret replaced
// by the base's quoted literal, the script would no longer parse; the secret's underscores are
// written as \u005f, which reads as the same text.
TEST(InitScript, ATileBaseTokenInsideTheSecretIsLeftAsText) {
  const std::string secret = "__VY_TILE_BASE__" + std::string(48, 'c');
  const std::string s = fill_secret_and_tile_base("s=__VY_SECRET__;b=__VY_TILE_BASE__;", secret, tile_base);
  EXPECT_EQ(s, "s=\"\\u005f\\u005fVY\\u005fTILE\\u005fBASE\\u005f\\u005f" + std::string(48, 'c') +
                   "\";b=\"vytile://t/\";");
}

TEST(InitScript, AnInsertedSecretIsNotFilledAgainButThePlatformCannotReachIt) {
  // The platform is filled first, so a secret holding its token keeps it.
  const std::string secret = "__VY_PLATFORM__" + std::string(49, 'd');
  std::string s = fill_platform("p=__VY_PLATFORM__;s=__VY_SECRET__;", platform_name);
  s = fill_secret_and_tile_base(s, secret, tile_base);
  EXPECT_EQ(s, "p=\"linux\";s=\"\\u005f\\u005fVY\\u005fPLATFORM\\u005f\\u005f" + std::string(49, 'd') + "\";");
}

}  // namespace
}  // namespace pelliton
