/*
 * Upper-cases, validates and trims UTF-8 text using code-point tables from the included table
 * file. Each public function walks the string with decode. unicode_upper and trim_white_space
 * replace a bad sequence with U+FFFD, and that sequence advances only one byte. append_upper
 * checks the multi-code-point mappings first, then the stepped runs, and otherwise copies the code
 * point unchanged.
 */
#include "radio/unicode_case.hpp"

#include "common/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>

namespace pelliton {

namespace {

// A run maps every step-th code point from first through last by adding offset.
struct UpperRun {
  char32_t first, last;
  uint8_t step;
  int32_t offset;
};
// upper holds at most three code points, and zero entries are skipped.
struct UpperMulti {
  char32_t cp;
  char32_t upper[3];
};

#include "radio/unicode_case_table.inc"

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `at`, advancing it; nothing for an invalid sequence (then `at`
// moves past its first byte only).
std::optional<char32_t> decode(std::string_view s, size_t& at) {
  const auto b0 = static_cast<uint8_t>(s[at++]);
  if (b0 < 0x80) return b0;
  size_t n;
  char32_t cp, min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 1, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 2, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  // A sequence cut short by the end of the string fails before any continuation byte is read.
  if (s.size() - at < n) return std::nullopt;
  for (size_t i = 0; i < n; ++i) {
    const auto b = static_cast<uint8_t>(s[at + i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  // This rejects overlong forms (for example C0 80 decodes to 0, below 0x80), values past
  // U+10FFFF, and surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  at += n;
  return cp;
}

void append_upper(char32_t cp, std::string& out) {
  // lower_bound relies on kUpperMultis being sorted by cp.
  const auto* multi = std::lower_bound(std::begin(kUpperMultis), std::end(kUpperMultis), cp,
                                       [](const UpperMulti& m, char32_t c) { return m.cp < c; });
  if (multi != std::end(kUpperMultis) && multi->cp == cp) {
    for (char32_t u : multi->upper)
      if (u) append_utf8(out, u);
    return;
  }
  // Finds the last run whose first is at or below cp, so kUpperRuns must be sorted by first.
  // Example: with first 10, last 20 and step 2, cp 14 matches because 4 % 2 == 0, while cp 15 is
  // copied unchanged.
  const auto* run = std::upper_bound(std::begin(kUpperRuns), std::end(kUpperRuns), cp,
                                     [](char32_t c, const UpperRun& r) { return c < r.first; });
  if (run != std::begin(kUpperRuns)) {
    --run;
    if (cp <= run->last && (cp - run->first) % run->step == 0) {
      append_utf8(out, static_cast<char32_t>(static_cast<int32_t>(cp) + run->offset));
      return;
    }
  }
  append_utf8(out, cp);
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

std::string unicode_upper(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  size_t at = 0;
  while (at < utf8.size()) append_upper(decode(utf8, at).value_or(kReplacement), out);
  return out;
}

bool valid_utf8(std::string_view text) {
  size_t at = 0;
  while (at < text.size())
    if (!decode(text, at)) return false;
  return true;
}

std::string trim_white_space(std::string_view utf8) {
  // Starting with begin past end makes an empty or all-white input yield an empty string.
  size_t begin = utf8.size(), end = 0, at = 0;
  while (at < utf8.size()) {
    const size_t start = at;
    const char32_t cp = decode(utf8, at).value_or(kReplacement);
    if (!is_white_space(cp)) {
      begin = std::min(begin, start);
      // end stops after the last non-white code point, so white space inside the text is kept.
      end = at;
    }
  }
  return begin < end ? std::string(utf8.substr(begin, end - begin)) : std::string();
}

}  // namespace pelliton
