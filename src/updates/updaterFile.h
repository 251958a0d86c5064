#pragma once
// The downloaded updater as it is checked right before it is started: the
// update folder, and every folder above it, can be changed by the gateway's
// own user (or root) alone, and the updater is a regular file of that user,
// not a link, writable by nobody else, whose SHA-256 digest is the
// manifest's. Only the gateway's own user could still swap it after the
// check, and that user can replace the gateway itself anyway.
#include <cstdint>
#include <filesystem>
#include <string>

namespace quorral {

inline constexpr std::uintmax_t maxUpdaterBytes = 512u << 20;

// Creates the folder with any missing parents (a failure reaches the
// caller) and takes the write permission of group and others away from a
// folder of this process's user.
void makePrivateFolder(const std::filesystem::path& folder);

// Throws std::runtime_error when the folder is missing, is not this user's,
// or when a user other than this one or root could change what lies in it
// (a folder on its way writable by group or others, unless it is sticky).
void checkPrivateFolder(const std::filesystem::path& folder);

// Throws std::runtime_error("Error checking checksum") when the digest
// differs (an exact compare with 64 lower-case hexadecimal digits), and
// other failures when the file is missing, a link, too large, not this
// user's or writable by group or others.
void checkUpdater(const std::filesystem::path& file, const std::string& expectedDigest);

}  // namespace quorral
