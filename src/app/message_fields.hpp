#pragma once
// Bridge messages as the page wrote them, and the rules by which their fields are read.
//
// A JSON reader of our own rather than nlohmann's: the field rules tell an integer written
// as 7 from 7.0 or 7e0 (both read as 0), so each number keeps its text as written.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelliton {

struct JsonMember;

struct JsonValue {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // String: the decoded UTF-8 text; Number: the number as written
  std::vector<JsonValue> items;                            // Array
  std::vector<JsonMember> members;  // Object, in document order

  JsonValue();
  JsonValue(const JsonValue&);
  JsonValue(JsonValue&&) noexcept;
  JsonValue& operator=(const JsonValue&);
  JsonValue& operator=(JsonValue&&) noexcept;
  // Without recursion, however deep the value nests.
  ~JsonValue();

  // The member's value, or nullptr when this is not an object holding that key (compared
  // byte for byte; of repeated keys the last counts).
  const JsonValue* find(std::string_view key) const;
};

struct JsonMember {
  std::string key;
  JsonValue value;
};

// Nothing when the text is not one JSON value (RFC 8259) or holds a string that is not
// valid UTF-8. Any depth of nesting is read. A lone surrogate escape reads as U+FFFD.
std::optional<JsonValue> parse_json(std::string_view text);

// Field-reading rules. `msg` may be any value; a missing field reads as null.
// Integer: written without fraction or exponent and within int64, else 0.
int64_t read_int(const JsonValue& msg, std::string_view key);
// Text: only a JSON string counts.
std::optional<std::string> read_text(const JsonValue& msg, std::string_view key);
// Base64: a string in canonical Base64 gives its bytes; anything else counts as missing.
std::optional<std::vector<uint8_t>> read_base64(const JsonValue& msg, std::string_view key);

}  // namespace pelliton
