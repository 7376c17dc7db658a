#include "common/json_text.hpp"

#include <gtest/gtest.h>

namespace pelliton {
namespace {

struct StringCase {
  std::string in;
  std::string out;
};

// Lets gtest print a failing case by its expected output.
inline void PrintTo(const StringCase& c, std::ostream* os) { *os << c.out; }

class JsonStringValue : public ::testing::TestWithParam<StringCase> {};

TEST_P(JsonStringValue, EscapesOnlyWhatTheRulesSay) {
  EXPECT_EQ(json_string_value(GetParam().in), GetParam().out);
}

// The last case shows a truncated three-byte sequence becoming a single replacement character, not
// one per byte; the cases are named by index because their strings hold bytes not allowed in test
// names.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonStringValue,
    ::testing::Values(StringCase{"", R"("")"}, StringCase{"done", R"("done")"},
                      StringCase{"a\"b\\c", R"("a\"b\\c")"},
                      StringCase{"\b\t\n\f\r", R"("\b\t\n\f\r")"},
                      StringCase{std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
                      StringCase{"a/b\x7f", "\"a/b\x7f\""},
                      StringCase{"Connecting\xe2\x80\xa6", "\"Connecting\xe2\x80\xa6\""},
                      StringCase{"</script>", R"("</script>")"},
                      // Bytes that are not UTF-8 still give valid JSON.
                      StringCase{"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
                      StringCase{"\xe2\x80", "\"\xef\xbf\xbd\""}),
    [](const auto& param_info) { return "case" + std::to_string(param_info.index); });

TEST(JsonText, ObjectKeysInByteOrderAndCompact) {
  Json data;
  data["total"] = 40;
  data["failed"] = 1;
  data["done"] = 12;
  EXPECT_EQ(json_text(data), R"({"done":12,"failed":1,"total":40})");

  Json d2;
  d2["saved"] = 3;
  d2["noImagery"] = 0;
  d2["failed"] = 2;
  EXPECT_EQ(json_text(d2), R"({"failed":2,"noImagery":0,"saved":3})");

  Json status;
  status["text"] = "Radio connected: X.";
  status["connected"] = true;
  EXPECT_EQ(json_text(status), R"({"connected":true,"text":"Radio connected: X."})");
}

TEST(JsonText, IntegersAndBooleans) {
  EXPECT_EQ(json_text(Json(int64_t{-3})), "-3");
  // The largest uint64_t must print as itself, not wrap to a negative number.
  EXPECT_EQ(json_text(Json(uint64_t{18446744073709551615ull})), "18446744073709551615");
  EXPECT_EQ(json_text(Json(false)), "false");
}

}  // namespace
}  // namespace pelliton
