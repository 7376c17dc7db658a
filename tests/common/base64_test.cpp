#include "common/base64.hpp"

#include <gtest/gtest.h>

#include <random>

namespace pelliton {
namespace {

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, EncodesWithPadding) {
  EXPECT_EQ(base64_encode(std::string_view("")), "");
  EXPECT_EQ(base64_encode(std::string_view("f")), "Zg==");
  EXPECT_EQ(base64_encode(std::string_view("fo")), "Zm8=");
  EXPECT_EQ(base64_encode(std::string_view("foo")), "Zm9v");
  EXPECT_EQ(base64_encode(std::string_view("foobar")), "Zm9vYmFy");
  const std::vector<uint8_t> high{0xFB, 0xFF, 0xBF};
  EXPECT_EQ(base64_encode(high), "+/+/");
}

TEST(Base64, DecodesCanonicalText) {
  struct Case {
    std::string text;
    std::string bytes;
  } cases[] = {{"", ""}, {"Zg==", "f"}, {"Zm8=", "fo"}, {"Zm9v", "foo"}, {"Zm9vYmE=", "fooba"}, {"+/+/", "\xFB\xFF\xBF"}};
  for (const auto& c : cases) {
    auto got = base64_decode(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, bytes_of(c.bytes)) << c.text;
  }
}

TEST(Base64, RefusesNonCanonicalText) {
  const char* bad[] = {
      "Zg",        // fill missing
      "Zg=",       // length not a multiple of 4
      "Zh==",      // unused bits not zero
      "Zm9=",      // unused bits not zero
      "Z===",      // too much fill
      "====",      // fill only
      "Zg==Zg==",  // fill inside
      "Z=g=",      // fill inside a group
      " Zg=",      // white space
      "Zm9v\n",    // line break
      "Zm9v\r\n",  // line break
      "-_-_",      // URL-safe alphabet
      "Zm9v YmFy", // white space inside
      "Zm9\0",     // NUL is not a symbol
  };
  for (const char* t : bad) EXPECT_FALSE(base64_decode(t)) << t;
  EXPECT_FALSE(base64_decode(std::string_view("Zm9\0", 4)));
}

TEST(Base64, RoundTripsEveryByteAndLongInputs) {
  // Longer than the codec's internal slice, with every tail length.
  std::mt19937 rng(7);
  for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{255}, size_t{49151}, size_t{49152}, size_t{49153},
                   size_t{200001}}) {
    std::vector<uint8_t> data(n);
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(n < 256 ? i : rng());
    const std::string text = base64_encode(data);
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
    auto back = base64_decode(text);
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, data) << n;
  }
}

TEST(Base64, RefusesFillInsideALongText) {
  // Fill at the end of an inner slice must not pass as the end of the data.
  std::string text(65536 * 2, 'A');
  text[65536 - 1] = '=';
  EXPECT_FALSE(base64_decode(text));
  std::string ok(65536 * 2, 'A');
  EXPECT_TRUE(base64_decode(ok));
}

}  // namespace
}  // namespace pelliton
