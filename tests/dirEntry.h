/*
 * DirEntry holds the fields of one entry and bytes() packs them, low byte first. The helpers below
 * fill in the usual file and folder cases, and folderImage strings the packed entries together.
 * Values are not checked: an overlong name or extension is cut without notice.
 */
#pragma once
// Builds 32-byte directory entries and whole folder images for the tests of
// the file-system units.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorral::test {

struct DirEntry {
    std::string name = "FILE";  // up to 8 bytes, filled with blanks
    std::string ext = "TXT";    // up to 3 bytes, filled with blanks
    std::uint8_t attribute = 0x20;
    unsigned time = 0;       // bytes 14-15
    unsigned date = 0x5821;  // bytes 16-17: 2024-01-01
    std::uint32_t cluster = 2;
    std::uint32_t size = 1;

    // Year since 1980 from bit 9 up, month from bit 5, day below. 2024-01-01 gives 44 << 9 | 1 <<
    // 5 | 1 = 0x5821, the default date above. Years before 1980 do not fit.
    static unsigned dateOf(int year, int month, int day) {
        return (static_cast<unsigned>(year - 1980) << 9) | (static_cast<unsigned>(month) << 5) |
               static_cast<unsigned>(day);
    }
    // Seconds are kept in steps of two, so an odd second is lost: 08:30:01 packs to 0x43C0, the
    // same as 08:30:00.
    static unsigned timeOf(int hour, int minute, int second) {
        return (static_cast<unsigned>(hour) << 11) | (static_cast<unsigned>(minute) << 5) |
               static_cast<unsigned>(second / 2);
    }

    std::string bytes() const {
        std::string out(32, '\0');
        // Adding the blanks first and cutting afterwards gives exactly 8 + 3 bytes for any length,
        // so the replace below leaves the entry at 32 bytes.
        std::string padded = (name + std::string(8, ' ')).substr(0, 8) + (ext + std::string(3, ' ')).substr(0, 3);
        out.replace(0, 11, padded);
        out[11] = static_cast<char>(attribute);
        auto put16 = [&](std::size_t at, unsigned value) {
            out[at] = static_cast<char>(value & 0xFF);
            out[at + 1] = static_cast<char>((value >> 8) & 0xFF);
        };
        put16(14, time);
        put16(16, date);
        // The cluster is stored in two separate halves: 0x00012345 puts 1 at byte 20 and 0x2345 at
        // byte 26. The halves of the size lie side by side.
        put16(20, cluster >> 16);
        put16(26, cluster & 0xFFFF);
        put16(28, size & 0xFFFF);
        put16(30, size >> 16);
        return out;
    }
};

inline DirEntry fileEntry(std::string name, std::string ext, std::uint32_t cluster, std::uint32_t size = 100) {
    DirEntry e;
    e.name = std::move(name);
    e.ext = std::move(ext);
    e.cluster = cluster;
    e.size = size;
    return e;
}

inline DirEntry folderEntry(std::string name, std::uint32_t cluster) {
    DirEntry e;
    e.name = std::move(name);
    e.ext = "";
    e.attribute = 0x10;
    e.cluster = cluster;
    e.size = 0;
    return e;
}

// The entries one after another, then an end mark (a zero entry).
inline std::string folderImage(const std::vector<DirEntry>& entries, bool endMark = true) {
    std::string out;
    for (const auto& e : entries) out += e.bytes();
    // Two entries with the mark make 96 bytes; without it the image stops right after the last
    // entry.
    if (endMark) out += std::string(32, '\0');
    return out;
}

}  // namespace quorral::test
