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
// archive claims. Throws ZipError for a damaged archive, a link member, a
// member whose unpacked size differs from what the archive claims for it,
// and an archive over the bounds or the disk's free space; the members
// unpacked before stay.
void extractZip(const std::filesystem::path& archive, const std::filesystem::path& folder, ZipBounds bounds = {});

}  // namespace quorral
