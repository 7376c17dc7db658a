#include "app/secret.hpp"

#include "app/startup.hpp"
#include "app/utf8.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Creates or truncates `path`, owner-only, and writes all of `text`. False on any failure.
bool write_owner_only(const std::filesystem::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // An existing file keeps its mode through O_TRUNC; the secret must not stay readable by others.
  bool ok = ::fchmod(fd, 0600) == 0;
  size_t done = 0;
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
    } else {
      done += static_cast<size_t>(n);
    }
  }
  return ::close(fd) == 0 && ok;
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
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
  if (const auto content = read_whole_file(path)) {
    if (auto secret = accepted_secret(*content)) return secret;
  }
  std::array<uint8_t, 32> bytes{};
  if (const auto err = random(bytes)) {
    random_error = *err;
    return std::nullopt;
  }
  std::string secret = hex_secret(bytes);
  // A failure to store it leaves this run with a secret of its own; the next start makes another.
  (void)write_owner_only(path, secret);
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
