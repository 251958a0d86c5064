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
    std::uint64_t maxTotalBytes = 4ull << 30;  // unpacked, all members together
};

// The member name as a relative path inside the folder ("" for none).
std::filesystem::path clampedMemberPath(const std::string& name);

// Throws ZipError for a damaged archive, a link member or one over the bounds.
void extractZip(const std::filesystem::path& archive, const std::filesystem::path& folder, ZipBounds bounds = {});

}  // namespace quorral
