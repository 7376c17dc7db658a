// The stored `secret` file on arbitrary bytes: reading it never crashes; it is taken
// exactly when it is UTF-8 whose text, stripped of white space at both ends, is 64 bytes
// (and then left untouched); otherwise a fresh 64-digit secret replaces it.
#include "app/secret.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
fs::path dir;

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string read_back() {
  std::string out;
  const int fd = ::open((dir / "secret").c_str(), O_RDONLY);
  if (fd < 0) std::abort();
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dir = fs::temp_directory_path() / ("secret-fuzz-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(dir, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string content(reinterpret_cast<const char*>(data), size);
  const auto accepted = pelliton::accepted_secret(content);
  if (accepted) {
    if (accepted->size() != 64 || content.find(*accepted) == std::string::npos) std::abort();
    if (ascii_space(accepted->front()) || ascii_space(accepted->back())) std::abort();
  }

  {
    const int fd = ::open((dir / "secret").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) std::abort();
    ::close(fd);
  }
  int err = 0;
  const auto secret = pelliton::load_or_create_secret_in(dir, pelliton::os_random_fill, err);
  if (!secret) std::abort();
  const std::string stored = read_back();
  if (accepted) {
    if (*secret != *accepted || stored != content) std::abort();
  } else {
    if (secret->size() != 64 || secret->find_first_not_of("0123456789abcdef") != std::string::npos) std::abort();
    if (stored != *secret) std::abort();
  }
  return 0;
}
