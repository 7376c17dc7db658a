#include "app/init_script.hpp"

#include "common/json_text.hpp"

namespace pelliton {

namespace detail {
extern const std::string_view init_script_text;
}

namespace {

// The secret's literal with every '_' written as \u005f: the same JavaScript text, but no
// placeholder token can appear inside it for the tile base step to replace, which would
// break the script.
std::string secret_literal(std::string_view secret) {
  const std::string plain = json_string_value(secret);
  std::string out;
  out.reserve(plain.size());
  for (char c : plain) {
    if (c == '_') {
      out += "\\u005f";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string_view init_script_template() { return detail::init_script_text; }

std::string replace_placeholder(std::string_view text, std::string_view placeholder, std::string_view value) {
  if (placeholder.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size() + value.size());
  size_t from = 0;
  for (size_t at; (at = text.find(placeholder, from)) != std::string_view::npos; from = at + placeholder.size()) {
    out.append(text.substr(from, at - from));
    out.append(value);
  }
  out.append(text.substr(from));
  return out;
}

std::string fill_platform(std::string_view script, std::string_view platform) {
  return replace_placeholder(script, "__VY_PLATFORM__", json_string_value(platform));
}

std::string fill_secret_and_tile_base(std::string_view script, std::string_view secret, std::string_view base) {
  const std::string with_secret = replace_placeholder(script, "__VY_SECRET__", secret_literal(secret));
  return replace_placeholder(with_secret, "__VY_TILE_BASE__", json_string_value(base));
}

}  // namespace pelliton
