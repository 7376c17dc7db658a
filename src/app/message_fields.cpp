/*
 * Reads a bridge message's JSON text into a JsonValue tree and takes typed fields out of it.
 * parse_json runs a Reader over the text. Reader::document keeps an explicit stack of open
 * containers, while scalar, string and number read the leaves, and each number keeps its text as
 * written. The read_* helpers look a member up with JsonValue::find and apply their type rule, so
 * a mismatch gives 0 or nothing. The JsonValue destructor moves children into a work list before
 * destroying them.
 */
#include "app/message_fields.hpp"

#include "app/utf8.hpp"
#include "common/base64.hpp"
#include "common/utf8.hpp"

#include <charconv>
#include <limits>
#include <vector>

namespace pelliton {

namespace {

// Reads without recursion: the containers still open are a list of its own, so a message
// nested however deep takes no more of the thread's stack than a flat one.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  bool document(JsonValue& root) {
    // Each open container is the last element of the one before it; only the innermost
    // one grows, so the pointers stay valid.
    std::vector<JsonValue*> open;
    JsonValue* slot = &root;  // where the next value goes
    // Each pass reads one value into `slot`. A non-empty container is pushed and its first
    // element's slot is taken; `[]`, `{}` and scalars are read whole and fall through to the
    // closing loop.
    for (;;) {
      skip_ws();
      if (at_end()) return false;
      if (peek() == '{' || peek() == '[') {
        slot->kind = peek() == '{' ? JsonValue::Kind::Object : JsonValue::Kind::Array;
        ++pos_;
        skip_ws();
        if (at_end()) return false;
        if (peek() != closer(*slot)) {
          open.push_back(slot);
          if (!(slot = begin_element(*slot))) return false;
          continue;
        }
        ++pos_;  // empty
      } else if (!scalar(*slot)) {
        return false;
      }
      // A value is complete: close the containers it completes, then go on to the next element.
      for (;;) {
        skip_ws();
        // With no container open, the value was the whole document, so any text after it fails: `1
        // 2` is rejected.
        if (open.empty()) return pos_ == s_.size();
        if (at_end()) return false;
        JsonValue& innermost = *open.back();
        if (peek() == ',') {
          ++pos_;
          if (!(slot = begin_element(innermost))) return false;
          break;
        }
        // Only a comma or the innermost closer may follow a value, so `[1 2]` fails here. `[1,]`
        // fails earlier, when `]` is read as a number.
        if (peek() != closer(innermost)) return false;
        ++pos_;
        open.pop_back();
      }
    }
  }

 private:
  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }
  static char closer(const JsonValue& container) { return container.kind == JsonValue::Kind::Object ? '}' : ']'; }

  void skip_ws() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
  }

  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // Adds the next element to `container` (for an object, after reading its key and the
  // colon) and returns where its value goes; nullptr on a syntax error.
  JsonValue* begin_element(JsonValue& container) {
    // Array elements take no key. An object element needs a quoted key and a colon, and a repeated
    // key is stored again.
    if (container.kind == JsonValue::Kind::Array) return &container.items.emplace_back();
    skip_ws();
    if (at_end() || peek() != '"') return nullptr;
    std::string key;
    if (!string(key)) return nullptr;
    skip_ws();
    if (at_end() || peek() != ':') return nullptr;
    ++pos_;
    return &container.members.emplace_back(JsonMember{std::move(key), JsonValue{}}).value;
  }

  bool scalar(JsonValue& out) {
    // Any other first character is tried as a number, so stray text such as `x` fails there.
    switch (peek()) {
      case '"':
        out.kind = JsonValue::Kind::String;
        return string(out.text);
      case 't':
        out.kind = JsonValue::Kind::Bool;
        out.boolean = true;
        // A word that only begins correctly, such as `tru`, fails. `truex` reads as true and then
        // fails in document at `x`.
        return literal("true");
      case 'f':
        out.kind = JsonValue::Kind::Bool;
        return literal("false");
      case 'n':
        out.kind = JsonValue::Kind::Null;
        return literal("null");
      default:
        out.kind = JsonValue::Kind::Number;
        return number(out.text);
    }
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  bool digits() {
    const size_t start = pos_;
    while (!at_end() && is_digit(peek())) ++pos_;
    return pos_ > start;
  }

  bool number(std::string& out) {
    const size_t start = pos_;
    if (!at_end() && peek() == '-') ++pos_;
    if (at_end()) return false;
    // A leading zero stands alone, so `01` reads 0 and then fails in document at `1`. `-.5` and
    // `1.` fail here.
    if (peek() == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (!at_end() && peek() == '.') {
      ++pos_;
      if (!digits()) return false;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!digits()) return false;
    }
    // The text is kept as written so that read_int can tell `7` from `7.0`.
    out.assign(s_.substr(start, pos_ - start));
    return true;
  }

  bool hex4(uint32_t& out) {
    if (s_.size() - pos_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[pos_++];
      out <<= 4;
      if (c >= '0' && c <= '9') {
        out |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        out |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        out |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  bool string(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      if (at_end()) return false;
      const auto c = static_cast<uint8_t>(peek());
      if (c == '"') {
        ++pos_;
        return true;
      }
      // Raw control characters must be escaped.
      if (c < 0x20) return false;
      if (c >= 0x80) {
        // A multibyte sequence is copied unchanged once utf8_step accepts it.
        const auto step = utf8_step(s_, pos_);
        if (!step.valid) return false;
        out.append(s_.substr(pos_, step.len));
        pos_ += step.len;
        continue;
      }
      if (c != '\\') {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      ++pos_;
      if (at_end()) return false;
      const char e = s_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate counts only with a low one right after it.
            uint32_t low;
            const size_t save = pos_;
            if (s_.substr(pos_, 2) == "\\u" && (pos_ += 2, hex4(low)) && low >= 0xDC00 && low <= 0xDFFF) {
              // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              pos_ = save;
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            cp = 0xFFFD;
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

JsonValue::JsonValue() = default;
JsonValue::JsonValue(const JsonValue&) = default;
JsonValue::JsonValue(JsonValue&&) noexcept = default;
JsonValue& JsonValue::operator=(const JsonValue&) = default;
JsonValue& JsonValue::operator=(JsonValue&&) noexcept = default;

JsonValue::~JsonValue() {
  // Leaf values return here without any work.
  if (items.empty() && members.empty()) return;
  // Children are taken out before they are destroyed, so each one dies without any of its
  // own: the depth of the value never reaches the stack.
  std::vector<JsonValue> pending;
  auto take_children = [&pending](JsonValue& v) {
    for (JsonValue& item : v.items) pending.push_back(std::move(item));
    v.items.clear();
    for (JsonMember& member : v.members) pending.push_back(std::move(member.value));
    v.members.clear();
  };
  take_children(*this);
  while (!pending.empty()) {
    JsonValue v = std::move(pending.back());
    pending.pop_back();
    // A child's own children move to the list before it is destroyed, so the list grows with width
    // rather than the stack with depth.
    take_children(v);
  }
}

const JsonValue* JsonValue::find(std::string_view key) const {
  if (kind != Kind::Object) return nullptr;
  // Scanning from the end makes the last repeated key win.
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

std::optional<JsonValue> parse_json(std::string_view text) {
  JsonValue v;
  if (!Reader(text).document(v)) return std::nullopt;
  return v;
}

int64_t read_int(const JsonValue& msg, std::string_view key) {
  const JsonValue* v = msg.find(key);
  if (!v || v->kind != JsonValue::Kind::Number) return 0;
  const std::string& t = v->text;
  // `7` reads as 7, while `7.0` and `7e0` read as 0.
  if (t.find_first_of(".eE") != std::string::npos) return 0;
  int64_t out = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  // Values outside int64, such as 9223372036854775808, make from_chars fail and read as 0.
  if (ec != std::errc() || end != t.data() + t.size()) return 0;
  return out;
}

std::optional<std::string> read_text(const JsonValue& msg, std::string_view key) {
  const JsonValue* v = msg.find(key);
  if (!v || v->kind != JsonValue::Kind::String) return std::nullopt;
  return v->text;
}

std::optional<std::vector<uint8_t>> read_base64(const JsonValue& msg, std::string_view key) {
  const JsonValue* v = msg.find(key);
  if (!v || v->kind != JsonValue::Kind::String) return std::nullopt;
  return base64_decode(v->text);
}

}  // namespace pelliton
