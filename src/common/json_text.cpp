/*
 * Serializes with nlohmann::json's dump: no indentation, non-ASCII left as UTF-8, invalid UTF-8
 * replaced.
 */
#include "common/json_text.hpp"

namespace pelliton {

std::string json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string json_string_value(std::string_view text) {
  return json_text(Json(std::string(text)));
}

}  // namespace pelliton
