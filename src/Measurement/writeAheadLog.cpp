/*
 * Walks the log from its header through its frames, carrying a running checksum from each frame to
 * the next, and stops at the first one that does not fit. The salts in the header tell frames of
 * the current run from leftovers. A leftover or a clean end gives no damage; otherwise the result
 * says what broke and how many frames passed before it.
 */
#include "Measurement/writeAheadLog.h"

#include <array>
#include <fstream>
#include <system_error>
#include <vector>

namespace quorral {

namespace {

constexpr std::size_t headerSize = 32;
constexpr std::size_t frameHeaderSize = 24;

std::uint32_t bigEndian(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// SQLite's running checksum over 8-byte steps; words read big-endian when
// the log says so, else little-endian.
void checksum(const unsigned char* data, std::size_t size, bool big, std::uint32_t& s0, std::uint32_t& s1) {
    // Fewer than 8 bytes at the end would be left out; the sizes used here (24, 8 and a page) are
    // multiples of 8.
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        std::uint32_t x0 = 0;
        std::uint32_t x1 = 0;
        if (big) {
            x0 = bigEndian(data + i);
            x1 = bigEndian(data + i + 4);
        } else {
            x0 = data[i] | (std::uint32_t{data[i + 1]} << 8) | (std::uint32_t{data[i + 2]} << 16) |
                 (std::uint32_t{data[i + 3]} << 24);
            x1 = data[i + 4] | (std::uint32_t{data[i + 5]} << 8) | (std::uint32_t{data[i + 6]} << 16) |
                 (std::uint32_t{data[i + 7]} << 24);
        }
        // The order matters, as s1 takes in the new s0: from 0 and 0, the words 1 and 2 give s0 =
        // 1 and s1 = 3. Sums wrap at 32 bits.
        s0 += x0 + s1;
        s1 += x1 + s0;
    }
}

}  // namespace

std::optional<WalDamage> checkWriteAheadLog(const std::filesystem::path& wal) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(wal, ec);
    if (ec || size == 0) return std::nullopt;
    std::ifstream in(wal, std::ios::binary);
    if (!in) return std::nullopt;
    WalDamage damage{.size = size};

    std::array<unsigned char, headerSize> header{};
    if (size < headerSize || !in.read(reinterpret_cast<char*>(header.data()), headerSize)) {
        damage.problem = "shorter than its header";
        return damage;
    }
    const std::uint32_t magic = bigEndian(header.data());
    const std::uint32_t pageSize = bigEndian(header.data() + 8);
    // The last bit of the magic number gives the checksum's byte order: 0x377f0683 is big-endian,
    // 0x377f0682 little-endian.
    const bool big = magic == 0x377f0683;
    std::uint32_t s0 = 0;
    std::uint32_t s1 = 0;
    // Covers the header up to its own stored sums at bytes 24 and 28; the result is also the start
    // value for the first frame.
    checksum(header.data(), 24, big, s0, s1);
    // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 5000 & 4999
    // is not.
    const bool validPage = pageSize >= 512 && pageSize <= 65536 && (pageSize & (pageSize - 1)) == 0;
    if ((magic & 0xfffffffe) != 0x377f0682 || !validPage || s0 != bigEndian(header.data() + 24) ||
        s1 != bigEndian(header.data() + 28)) {
        damage.problem = "its header is damaged";
        return damage;
    }
    const std::uint32_t salt1 = bigEndian(header.data() + 16);
    const std::uint32_t salt2 = bigEndian(header.data() + 20);

    std::vector<unsigned char> frame(frameHeaderSize + pageSize);
    std::uintmax_t at = headerSize;
    while (at < size) {
        if (!in.read(reinterpret_cast<char*>(frame.data()), static_cast<std::streamsize>(frame.size()))) {
            // A cut frame of the current run is damage; of an earlier run, a leftover.
            const auto got = static_cast<std::size_t>(in.gcount());
            // The salts end at byte 16. With fewer bytes read, the buffer could still hold the
            // salts of the frame before.
            if (got >= 16 && bigEndian(frame.data() + 8) == salt1 && bigEndian(frame.data() + 12) == salt2) {
                damage.problem = "it ends in a cut frame";
                return damage;
            }
            return std::nullopt;
        }
        const unsigned char* f = frame.data();
        if (bigEndian(f + 8) != salt1 || bigEndian(f + 12) != salt2) {
            // A frame of an earlier run: dropped by design when the salts differ
            // by SQLite's own step (the first salt counts up); anything else is noise.
            const std::uint32_t older = bigEndian(f + 8);
            // The subtraction is unsigned: salts 5 and 3 give 2, a leftover, but 5 and 7 wrap to a
            // huge number and count as damage. So does 0, when only the second salt differs.
            if (salt1 - older >= 1 && salt1 - older <= 1024) return std::nullopt;
            damage.problem = "frame " + std::to_string(damage.goodFrames + 1) + " is not a frame of the log";
            return damage;
        }
        std::uint32_t c0 = s0;
        std::uint32_t c1 = s1;
        // The sum covers the frame header's first 8 bytes and the page, but not the salts or the
        // stored sums. It continues from the frame before, so frames can only be checked in order.
        checksum(f, 8, big, c0, c1);
        checksum(f + frameHeaderSize, pageSize, big, c0, c1);
        if (c0 != bigEndian(f + 16) || c1 != bigEndian(f + 20)) {
            damage.problem = "frame " + std::to_string(damage.goodFrames + 1) + " is damaged";
            return damage;
        }
        s0 = c0;
        s1 = c1;
        ++damage.goodFrames;
        at += frame.size();
    }
    return std::nullopt;
}

}  // namespace quorral
