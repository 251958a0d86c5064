#pragma once
// Unpacks a ZIP archive (stored and deflated members) into a folder. Every
// member lands inside the folder: an absolute name or one that climbs out
// with ".." is reduced to a path inside it. Links are refused, as are
// members that would be written through a link already in the folder.
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace quorral {

class ZipError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ZipBounds {
    std::uint64_t maxMembers = 100000;
    std::uint64_t maxMemberBytes = 1ull << 30;  // unpacked, one member
    std::uint64_t maxTotalBytes = 4ull << 30;   // unpacked, all members together
};

// The member name as a relative path inside the folder ("" for none).
std::filesystem::path clampedMemberPath(const std::string& name);

// Each member is unpacked as a stream into a file beside its target and
// takes the target's place once whole, so memory stays small whatever the
// archive claims. Every failure is a ZipError: a damaged archive (a local
// header that names another member, method, checksum or size than the
// directory, or a data descriptor that does), an encrypted member, a link
// member, a member whose unpacked size differs from what the archive claims
// for it, a name the system cannot take (too long, or a folder's), an
// archive over the bounds or the disk's free space, and whatever else the
// system refuses while unpacking. Every local header is checked before the
// first member is written; on a later failure the members unpacked before
// stay.
void extractZip(const std::filesystem::path& archive, const std::filesystem::path& folder, ZipBounds bounds = {});

}  // namespace quorral
