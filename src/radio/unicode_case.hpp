#pragma once
// Unicode text helpers of the radio side, independent of the process locale: full
// upper-casing (UnicodeData simple mappings plus the unconditional SpecialCasing ones,
// e.g. "ß" -> "SS", "ẖ" -> "H" + U+0331), UTF-8 validation and White_Space trimming.
#include <string>
#include <string_view>

namespace pelliton {

// Invalid UTF-8 sequences become U+FFFD.
std::string unicode_upper(std::string_view utf8);

bool valid_utf8(std::string_view text);

// Without the Unicode White_Space characters at both ends. Expects valid UTF-8.
std::string trim_white_space(std::string_view utf8);

}  // namespace pelliton
