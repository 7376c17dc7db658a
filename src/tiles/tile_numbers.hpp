#pragma once
// Numbers that the tile code computes from coordinate texts (a parent's or an ancestor's
// z, x and y). Parsing follows the standard unsigned form: an optional leading "+", then
// one or more ASCII digits, within range. Results are written back in plain decimal.
#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace pelliton {

template <typename T>
std::optional<T> parse_unsigned(std::string_view text) {
  static_assert(std::is_unsigned_v<T>);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace pelliton
