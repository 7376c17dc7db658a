#include "app/secret.hpp"

#include "app/startup.hpp"
#include "app/utf8.hpp"
#include "common/data_file.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace pelliton {

namespace {

constexpr size_t kSecretBytes = 64;

// Unicode's White_Space property.
bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

std::optional<int> os_random_fill(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return std::nullopt;
}

std::optional<std::string> accepted_secret(std::string_view content) {
  // Validate the whole text, noting where the first and after the last non-space code point lie.
  size_t begin = std::string_view::npos, end = 0;
  for (size_t i = 0; i < content.size();) {
    const auto step = utf8_step(content, i);
    if (!step.valid) return std::nullopt;
    if (!is_white_space(step.cp)) {
      if (begin == std::string_view::npos) begin = i;
      end = i + step.len;
    }
    i += step.len;
  }
  if (begin == std::string_view::npos || end - begin != kSecretBytes) return std::nullopt;
  return std::string(content.substr(begin, end - begin));
}

std::string hex_secret(std::span<const uint8_t, 32> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(kSecretBytes);
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

std::optional<std::string> load_or_create_secret_in(const std::filesystem::path& dir, const RandomFill& random,
                                                    int& random_error) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // a failure shows in the read or write below
  const auto path = dir / "secret";
  // Anything but a readable regular file there counts as unreadable, and is replaced.
  if (const auto content = read_regular_file(path)) {
    if (auto secret = accepted_secret(*content)) return secret;
  }
  std::array<uint8_t, 32> bytes{};
  if (const auto err = random(bytes)) {
    random_error = *err;
    return std::nullopt;
  }
  std::string secret = hex_secret(bytes);
  // A failure to store it leaves this run with a secret of its own; the next start makes another.
  (void)replace_file(path, secret);
  return secret;
}

std::string load_or_create_secret(ShellApp& app, const RandomFill& random) {
  auto dir = app.app_data_dir();
  if (!dir) stop_startup("app data dir", dir.error());
  int random_error = 0;
  auto secret = load_or_create_secret_in(dir.value(), random, random_error);
  if (!secret) stop_startup("random", std::system_category().message(random_error) + " (os error " + std::to_string(random_error) + ")");
  return std::move(*secret);
}

}  // namespace pelliton
