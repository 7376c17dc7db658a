#include "common/base64.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace pelliton {

namespace {

// OpenSSL's block functions take int lengths; work through long inputs in slices
// (multiples of 3 bytes and 4 characters) so the size never matters.
constexpr size_t kSliceBytes = 3 * 16384;
constexpr size_t kSliceChars = kSliceBytes / 3 * 4;

void encode_into(const uint8_t* data, size_t n, char* out) {
  // EVP_EncodeBlock writes a terminating NUL after the 4*ceil(n/3) characters.
  std::string tmp(n / 3 * 4 + 4 + 1, '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(tmp.data()), data, static_cast<int>(n));
  std::memcpy(out, tmp.data(), static_cast<size_t>(len));
}

bool is_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::string base64_encode(std::span<const uint8_t> bytes) {
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  size_t in = 0, at = 0;
  while (in < bytes.size()) {
    const size_t n = std::min(kSliceBytes, bytes.size() - in);
    encode_into(bytes.data() + in, n, out.data() + at);
    in += n;
    at += (n + 2) / 3 * 4;
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t fill = 0;
  if (!text.empty() && text.back() == '=') fill = text[text.size() - 2] == '=' ? 2 : 1;
  for (size_t i = 0; i < text.size() - fill; ++i)
    if (!is_alphabet(text[i])) return std::nullopt;

  std::vector<uint8_t> out(text.size() / 4 * 3);
  std::string check(kSliceChars + 1, '\0');
  size_t at = 0;
  for (size_t in = 0; in < text.size(); in += kSliceChars) {
    const size_t n = std::min(kSliceChars, text.size() - in);
    const int got = EVP_DecodeBlock(out.data() + at, reinterpret_cast<const unsigned char*>(text.data() + in),
                                    static_cast<int>(n));
    if (got < 0) return std::nullopt;
    // The block decoder counts fill characters as zero bytes.
    const size_t bytes = static_cast<size_t>(got) - (in + n == text.size() ? fill : 0);
    // Non-zero unused bits would decode all the same; re-encoding tells them apart.
    encode_into(out.data() + at, bytes, check.data());
    if (std::memcmp(check.data(), text.data() + in, n) != 0) return std::nullopt;
    at += bytes;
  }
  out.resize(at);
  return out;
}

}  // namespace pelliton
