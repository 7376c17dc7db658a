/*
 * Reads and rewrites small files whole through raw POSIX calls. Reading checks, through fstat on
 * the descriptor it already holds, that the object is a regular file before it reads anything.
 * Writing goes to a fresh temporary file beside the target, which is flushed and then renamed over
 * the target. The two functions share no state.
 */
#include "common/data_file.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace pelliton {

std::optional<std::string> read_regular_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps open from waiting on a FIFO that has no writer; on a regular file it changes
  // nothing, so the reads below still run to end of file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st {};
  // The type is taken from the opened descriptor, not from the path, so the object checked is the
  // object that gets read.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string content;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (n == 0) {
        out = std::move(content);
        break;
      }
      content.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

bool replace_file(const std::filesystem::path& path, std::string_view text) {
  std::string tmp = path.string() + ".XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return false;
  bool ok = true;
  for (size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  // On disk before the rename, so that a crash leaves the old file or the whole new one.
  ok = ok && ::fsync(fd) == 0;
  // Close runs even after a failed write or fsync, so the descriptor is never leaked, and a
  // failing close also fails the whole replace.
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

}  // namespace pelliton
