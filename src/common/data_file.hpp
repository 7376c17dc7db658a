#pragma once
// Small files of the application data directory (`secret`, `radio-last`) that the program
// reads and rewrites whole. Whatever else may sit at such a name, a FIFO or a device
// included, must neither hold the thread (open(2) on a FIFO waits for a writer) nor be
// read or written without end.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pelliton {

// The whole content of the file at `path`, opened without blocking; nothing unless it is a
// regular file (a link to one counts) that reads without error.
std::optional<std::string> read_regular_file(const std::filesystem::path& path);

// Writes `text` to a new owner-only file beside `path`, flushes it to disk and renames it
// onto `path`: a reader sees the old content or the new, never a part of it, and whatever
// sat at the name (a FIFO, a link) is replaced rather than written into. False on any
// failure, with the temporary file removed and `path` untouched.
bool replace_file(const std::filesystem::path& path, std::string_view text);

}  // namespace pelliton
