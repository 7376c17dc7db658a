#pragma once
// The per-install secret: 64 lower-case hexadecimal characters (32 random bytes) kept in
// the file `secret` of the application data directory, so that the page's device
// identifier stays the same from one start to the next. Handed only to the initialisation
// script; never logged.
#include "app/shell.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pelliton {

// Fills the bytes from the system's secure random source; an errno value on failure.
using RandomFill = std::function<std::optional<int>(std::span<uint8_t>)>;
std::optional<int> os_random_fill(std::span<uint8_t> out);

// Stored secret accepted as it stands: valid UTF-8 whose text, stripped of leading and
// trailing Unicode White_Space, is exactly 64 bytes. The stripped text, or nothing.
std::optional<std::string> accepted_secret(std::string_view file_content);

// 32 bytes as 64 lower-case hexadecimal digits, first byte first.
std::string hex_secret(std::span<const uint8_t, 32> bytes);

// In `dir`: the stored secret, or a new one written to `secret` (owner-only). Nothing only
// when the random source fails; `random_error` then holds its errno value.
std::optional<std::string> load_or_create_secret_in(const std::filesystem::path& dir, const RandomFill& random,
                                                    int& random_error);

// Stops the program with "app data dir" or "random" when those fail.
std::string load_or_create_secret(ShellApp& app, const RandomFill& random = os_random_fill);

}  // namespace pelliton
