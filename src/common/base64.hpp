#pragma once
// Base64 of RFC 4648: standard alphabet, '=' fill. The decoder accepts only the canonical
// form (length a multiple of 4, fill only at the very end, unused low bits zero, nothing
// else such as white space or the URL-safe alphabet), so a text decodes exactly when
// encoding its bytes gives the text back. The empty text is zero bytes.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelliton {

std::string base64_encode(std::span<const uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// Nothing when the text is not canonical Base64.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);

}  // namespace pelliton
