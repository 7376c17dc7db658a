#pragma once
// How every page callback writes values into script text: compact JSON, object keys in
// ascending byte order, only '"', '\' and U+0000..U+001F escaped, everything else as its
// UTF-8 bytes. Invalid UTF-8 becomes U+FFFD rather than failing.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace pelliton {

// nlohmann::json keeps object keys in a std::map<std::string>, i.e. in byte order.
using Json = nlohmann::json;

std::string json_text(const Json& value);
std::string json_string_value(std::string_view text);

}  // namespace pelliton
