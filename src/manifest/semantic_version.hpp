#pragma once
// Semantic versions (semver.org 2.0.0): MAJOR.MINOR.PATCH, an optional pre-release after
// "-" and optional build metadata after "+". The parser refuses everything the grammar
// refuses: leading zeros in numbers and numeric pre-release identifiers, empty
// identifiers, characters outside [0-9A-Za-z-], a leading "v", white space, and numbers
// beyond 64 bits.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelliton {

struct SemanticVersion {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string pre;    // without its "-"; empty when there is none
  std::string build;  // without its "+"; empty when there is none

  std::string to_string() const;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

}  // namespace pelliton
