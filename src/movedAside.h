#pragma once
// Keeps a damaged file for its owner while the gateway goes on without it:
// the file is renamed to a free name beside it, "<file>.damaged-<local time
// as YYYYmmdd-HHMMSS>", with "-2", "-3" ... added when that name is taken.
#include <filesystem>

namespace quorral {

// The free name for a damaged `file`.
std::filesystem::path damagedFileName(const std::filesystem::path& file);

// Renames `file` to damagedFileName(file) and returns the new path; throws
// std::filesystem::filesystem_error when it cannot be moved.
std::filesystem::path moveAside(const std::filesystem::path& file);

}  // namespace quorral
