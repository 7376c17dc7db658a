// The semantic-version parser on arbitrary bytes: never crashes, and whatever it accepts
// prints back as exactly the text it was given and parses again to the same version.
#include "manifest/semantic_version.hpp"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto v = pelliton::parse_semantic_version(text);
  if (!v) return 0;
  if (v->to_string() != text) std::abort();
  if (pelliton::parse_semantic_version(v->to_string()) != v) std::abort();
  return 0;
}
