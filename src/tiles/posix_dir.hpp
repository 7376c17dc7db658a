#pragma once
// An open directory stream relative to a parent directory, for the walks over the cache tree.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>

namespace pelliton {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Opens `name` below `parent` (AT_FDCWD for a path) as a directory stream; nothing on failure.
// `extra_flags` is typically O_NOFOLLOW, so that a link is never entered.
inline DirPtr open_dir_at(int parent, const char* name, int extra_flags) {
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | extra_flags);
  if (fd < 0) return nullptr;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return nullptr;
  }
  return DirPtr(d);
}

}  // namespace pelliton
