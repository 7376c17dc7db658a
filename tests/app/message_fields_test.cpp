/*
 * Tests the JSON reader and the field readers built on it. Each message is parsed with parse_json,
 * and the resulting JsonValue is then queried by key "f" with read_int, read_text or read_base64.
 * The cases pin down which documents the reader refuses and how nesting far deeper than any call
 * stack is read and destroyed. They also fix how string escapes are decoded, that numbers keep
 * their source text, and which JSON kinds each field reader turns into a value rather than an
 * empty result.
 */
#include "app/message_fields.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pelliton {
namespace {

TEST(ParseJson, AcceptsJsonAndRefusesTheRest) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Each case pairs an input with whether parsing succeeds. The long bracket runs show that
  // nesting far past 129 levels is accepted. An unbalanced run of 200000 opens against 199999
  // closes fails, as do unclosed objects and a dangling comma after 100000 inner levels.
  const Case cases[] = {
      {R"({"a":[1,-0,2.5e-3,true,false,null,"x"],"b":{}})", true},
      {" \t\r\n[ ] ", true},
      {R"("\u00e9\ud83d\ude00\/\b\f\n\r\t")", true},
      {"-0.0E+1", true},
      {"", false},
      {"{", false},
      {"[1,]", false},
      {R"({"a":1,})", false},
      {"01", false},
      {"1.", false},
      {".5", false},
      {"+1", false},
      {"1e", false},
      {"NaN", false},
      {"tru", false},
      {"[1] x", false},
      {"\"a\tb\"", false},         // raw control character
      {"\"\\x\"", false},          // unknown escape
      {"\"\\u12\"", false},
      {"\"\xff\"", false},          // not UTF-8
      {"\"\xc0\xaf\"", false},      // overlong
      {"\"\xed\xa0\x80\"", false},  // surrogate
      {std::string(129, '[') + std::string(129, ']'), true},
      {std::string(200'000, '[') + std::string(200'000, ']'), true},   // the reader keeps no stack frame per level
      {std::string(200'000, '[') + std::string(199'999, ']'), false},
      {std::string(100'000, '{') , false},
      {"[" + std::string(100'000, '[') + std::string(100'000, ']') + ",]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_json(c.text).has_value(), c.ok) << c.text;
}

TEST(ParseJson, DeepValuesKeepTheirShapeAndGoAway) {
  std::string text;
  // Builds 100000 levels, each an object with key "a" whose value is a one-item array, closed
  // level by level with "]}" so the walk below can check every level.
  for (int i = 0; i < 100'000; ++i) text += R"({"a":[)";
  text += R"("x")";
  for (int i = 0; i < 100'000; ++i) text += "]}";
  auto v = parse_json(text);
  ASSERT_TRUE(v);
  const JsonValue* at = &*v;
  // Each iteration steps through one object and one array, so after 100000 steps the pointer
  // reaches the innermost string.
  for (int i = 0; i < 100'000; ++i) {
    ASSERT_EQ(at->kind, JsonValue::Kind::Object);
    at = at->find("a");
    ASSERT_TRUE(at && at->kind == JsonValue::Kind::Array && at->items.size() == 1);
    at = &at->items[0];
  }
  EXPECT_EQ(at->text, "x");
  // The move, the reset of the optional and the assignment of an empty JsonValue each tear down or
  // hand over the 100000-level tree, and none of them may overflow the stack.
  JsonValue moved = std::move(*v);  // destroyed twice over (moved-from and moved-to) without recursion
  v.reset();
  moved = JsonValue{};
  EXPECT_EQ(moved.kind, JsonValue::Kind::Null);
}

TEST(ParseJson, DecodesEscapesAndKeepsNumbersAsWritten) {
  // The surrogate pair becomes one four-byte UTF-8 sequence. A high surrogate followed by an
  // ordinary character, and a lone low surrogate, each become the three-byte replacement sequence.
  auto v = parse_json(R"({"s":"\u00e9\ud83d\ude00\"\\","n":1E2,"lone":"\ud800x","low":"\udc00"})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->find("s")->text, "\xc3\xa9\xf0\x9f\x98\x80\"\\");
  // Numbers keep their written text: 1E2 reads back as "1E2", not as a normalised 100.
  EXPECT_EQ(v->find("n")->text, "1E2");
  EXPECT_EQ(v->find("lone")->text, "\xef\xbf\xbdx");
  EXPECT_EQ(v->find("low")->text, "\xef\xbf\xbd");
}

// One message's field as each rule reads it.
struct FieldCase {
  std::string msg;
  // What read_int returns; 0 stands both for a real zero and for a field it does not take as an
  // integer.
  int64_t as_int;
  // nullopt whenever the field is not a JSON string, numbers included.
  std::optional<std::string> as_text;
};

TEST(MessageFields, ReadEachFieldByItsRule) {
  // read_int accepts only integers written without fraction or exponent that fit int64_t, so 7.0,
  // 1e2 and one past either end all give 0. Of repeated keys the last wins, and a message that is
  // not an object has no fields.
  const FieldCase cases[] = {
      {R"({"f":7})", 7, std::nullopt},
      {R"({"f":-7})", -7, std::nullopt},
      {R"({"f":-0})", 0, std::nullopt},
      {R"({"f":9223372036854775807})", INT64_MAX, std::nullopt},
      {R"({"f":-9223372036854775808})", INT64_MIN, std::nullopt},
      {R"({"f":9223372036854775808})", 0, std::nullopt},   // above 2^63 - 1
      {R"({"f":-9223372036854775809})", 0, std::nullopt},
      {R"({"f":18446744073709551616})", 0, std::nullopt},
      {R"({"f":7.0})", 0, std::nullopt},
      {R"({"f":3.5})", 0, std::nullopt},
      {R"({"f":1e2})", 0, std::nullopt},
      {R"({"f":1E+0})", 0, std::nullopt},
      {R"({"f":"7"})", 0, "7"},
      {R"({"f":""})", 0, ""},
      {R"({"f":true})", 0, std::nullopt},
      {R"({"f":null})", 0, std::nullopt},
      {R"({"f":[7]})", 0, std::nullopt},
      {R"({"f":{"f":7}})", 0, std::nullopt},
      {R"({"F":7})", 0, std::nullopt},    // keys are case-sensitive
      {R"({"f ":7})", 0, std::nullopt},
      {R"({})", 0, std::nullopt},
      {R"({"f":1,"f":2})", 2, std::nullopt},  // of repeated keys the last counts
      {R"([{"f":7}])", 0, std::nullopt},      // not an object: every field is null
      {R"("f")", 0, std::nullopt},
      {R"(null)", 0, std::nullopt},
      {R"(7)", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    auto msg = parse_json(c.msg);
    ASSERT_TRUE(msg) << c.msg;
    EXPECT_EQ(read_int(*msg, "f"), c.as_int) << c.msg;
    EXPECT_EQ(read_text(*msg, "f"), c.as_text) << c.msg;
  }
}

TEST(MessageFields, Base64CountsOnlyInCanonicalForm) {
  struct Case {
    std::string msg;
    std::optional<std::vector<uint8_t>> bytes;
  };
  // Only padded standard-alphabet text with zero unused bits decodes. "QQ==" gives bits 010000
  // 010000, so the first byte is 01000001 = 'A' and the last four bits are unused zeros. "QR=="
  // ends in 010001, which leaves an unused bit set, so it is refused.
  const Case cases[] = {
      {R"({"f":""})", std::vector<uint8_t>{}},
      {R"({"f":"AAEC"})", std::vector<uint8_t>{0, 1, 2}},
      {R"({"f":"/+8="})", std::vector<uint8_t>{0xff, 0xef}},
      {R"({"f":"QQ=="})", std::vector<uint8_t>{'A'}},
      {R"({"f":"QQ"})", std::nullopt},         // missing fill
      {R"({"f":"QR=="})", std::nullopt},       // unused bits set
      {R"({"f":"_-8="})", std::nullopt},       // URL-safe alphabet
      {R"({"f":"AA\nEC"})", std::nullopt},     // line break
      {R"({"f":" AAEC"})", std::nullopt},
      {R"({"f":"QQ==QQ=="})", std::nullopt},
      {R"({"f":123})", std::nullopt},
      {R"({"f":null})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto msg = parse_json(c.msg);
    ASSERT_TRUE(msg) << c.msg;
    EXPECT_EQ(read_base64(*msg, "f"), c.bytes) << c.msg;
  }
}

}  // namespace
}  // namespace pelliton
