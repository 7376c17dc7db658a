/*
 * Parses and prints semantic versions. parse_semantic_version first cuts build metadata off at the
 * first '+'. It then cuts a pre-release off at the first '-' of what remains, so a '-' inside
 * build metadata never starts a pre-release. Each part is checked by valid_identifiers, and the
 * rest must be three dot-separated numbers, each passing parse_number. to_string joins the fields
 * back in the same order.
 */
#include "manifest/semantic_version.hpp"

#include <algorithm>
#include <limits>

namespace pelliton {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) { return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-'; }

// A numeric identifier: "0" or digits without a leading zero, within 64 bits.
std::optional<uint64_t> parse_number(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // v * 10 + d fits exactly when v <= (max - d) / 10; this is tested before multiplying so
    // nothing wraps: 18446744073709551615 parses, 18446744073709551616 does not.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-]; in a pre-release an all-digit
// identifier is a number and takes no leading zero.
bool valid_identifiers(std::string_view s, bool pre_release) {
  if (s.empty()) return false;
  size_t start = 0;
  while (true) {
    const size_t dot = s.find('.', start);
    const std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return false;
    bool numeric = true;
    for (char c : id) {
      if (!is_ident_char(c)) return false;
      numeric = numeric && is_digit(c);
    }
    // Build metadata may hold "01"; a pre-release may not, though "0" and "0a" pass.
    if (pre_release && numeric && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::string SemanticVersion::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  // Empty pre and build print nothing, so a parsed version prints back as the text it came from.
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  const size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    const std::string_view build = text.substr(plus + 1);
    if (!valid_identifiers(build, false)) return std::nullopt;
    v.build = build;
    text = text.substr(0, plus);
  }
  const size_t minus = text.find('-');
  if (minus != std::string_view::npos) {
    const std::string_view pre = text.substr(minus + 1);
    if (!valid_identifiers(pre, true)) return std::nullopt;
    v.pre = pre;
    text = text.substr(0, minus);
  }
  const size_t dot1 = text.find('.');
  if (dot1 == std::string_view::npos) return std::nullopt;
  const size_t dot2 = text.find('.', dot1 + 1);
  // At least two dots are needed: "1.2" is refused here.
  if (dot2 == std::string_view::npos) return std::nullopt;
  const auto major = parse_number(text.substr(0, dot1));
  const auto minor = parse_number(text.substr(dot1 + 1, dot2 - dot1 - 1));
  const auto patch = parse_number(text.substr(dot2 + 1));  // a further '.' is no digit
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

}  // namespace pelliton
