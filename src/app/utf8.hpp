#pragma once
// UTF-8 as RFC 3629 has it: no overlong forms, no surrogates, nothing past U+10FFFF.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelliton {

struct Utf8Step {
  bool valid = false;
  uint32_t cp = 0;  // valid only
  // Bytes taken: the sequence, or for an invalid one its longest prefix that could have
  // begun a valid sequence (at least 1), which counts as one replacement character.
  size_t len = 1;
};

// The sequence starting at s[i]; i < s.size().
inline Utf8Step utf8_step(std::string_view s, size_t i) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) return {true, b0, 1};
  size_t n;
  uint32_t cp;
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    cp = b0 & 0x0Fu;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    cp = b0 & 0x07u;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {false, 0, 1};
  }
  for (size_t k = 1; k < n; ++k) {
    if (i + k >= s.size()) return {false, 0, k};
    const auto b = static_cast<uint8_t>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {false, 0, k};
    cp = (cp << 6) | (b & 0x3Fu);
  }
  return {true, cp, n};
}

inline bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto st = utf8_step(s, i);
    if (!st.valid) return false;
    i += st.len;
  }
  return true;
}

// Each invalid sequence becomes U+FFFD.
inline std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto st = utf8_step(s, i);
    if (st.valid) {
      out.append(s.substr(i, st.len));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += st.len;
  }
  return out;
}

}  // namespace pelliton
