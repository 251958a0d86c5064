#pragma once
// Keeps a damaged file for its owner while the gateway goes on without it:
// the file is renamed to a free name beside it, "<file>.damaged-<local time
// as YYYYmmdd-HHMMSS>", with "-2", "-3" ... added when that name is taken.
#include <filesystem>
#include <span>

namespace quorral {

// Renames `file` to damagedFileName(file) and returns the new path. A file
// that lives with companions, files named after it with a suffix (a
// database's "-journal", "-wal" and "-shm"), takes each companion present
// along to the new name with its suffix; the companions go first, so that
// none is left behind beside a new file of the old name. Throws
// std::filesystem::filesystem_error when the file or a present companion
// cannot be moved; the file then stays where it was.
std::filesystem::path moveAside(const std::filesystem::path& file, std::span<const char* const> companions = {});

}  // namespace quorral
