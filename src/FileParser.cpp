/*
 * Decodes one directory entry by fixed byte offsets into a file record. parseBytes() settles the
 * deleted mark first, then checks the length and calls the field readers, which share no state and
 * can also be called alone; each therefore checks the length itself. Multi-byte fields are put
 * together byte by byte, so the host's byte order plays no part.
 */
#include "FileParser.h"

#include <stdexcept>

namespace quorral {

namespace {

void requireEntry(std::string_view bytes) {
    if (bytes.size() < FileFactory::entrySize) {
        throw std::out_of_range("a directory entry needs 32 bytes, got " + std::to_string(bytes.size()));
    }
}

// Goes through unsigned char because plain char may be signed: 0xE5 must come out as 229, not -27.
unsigned byteAt(std::string_view bytes, std::size_t i) { return static_cast<unsigned char>(bytes[i]); }

unsigned le16(std::string_view bytes, std::size_t i) { return byteAt(bytes, i) | (byteAt(bytes, i + 1) << 8); }

// The ISO 8859-1 code points that count as white space in a name.
bool isNameSpace(unsigned code) {
    return (code >= 0x09 && code <= 0x0D) || (code >= 0x1C && code <= 0x1F) || code == 0x20 || code == 0x85 ||
           code == 0xA0;
}

// Codes from 0x80 up take two UTF-8 bytes: 0xE9 becomes 0xC3 0xA9.
void appendLatin1(std::string& out, unsigned code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

}  // namespace

std::shared_ptr<DeviceFile> FileFactory::parseBytes(std::string_view fileBytes) const {
    // A deleted entry is known by its first byte alone, also in a piece cut short.
    if (!fileBytes.empty() && byteAt(fileBytes, 0) == 0xE5) return std::make_shared<NoneFile>();
    requireEntry(fileBytes);
    std::string name = _getName(fileBytes);
    const long long size = _getFileSize(fileBytes);
    const DateTime created = _getCreationDay(fileBytes);
    const long long address = _getFileAddress(fileBytes);
    const bool folder = _isFolder(fileBytes);
    return std::make_shared<DeviceFile>(std::move(name), size, created, address, folder);
}

std::string FileFactory::_getName(std::string_view fileBytes) const {
    requireEntry(fileBytes);
    std::string name;
    auto take = [&](std::size_t from, std::size_t count) {
        for (std::size_t i = from; i < from + count; ++i) {
            const unsigned code = byteAt(fileBytes, i);
            // Blanks are dropped anywhere, not only as padding at the end: "MY FILE " gives
            // "MYFILE".
            if (!isNameSpace(code)) appendLatin1(name, code);
        }
    };
    take(0, 8);
    // A file keeps its extension whatever its size (an empty file, or the
    // one just started), so that it is listed and found by its name; a
    // folder (".", ".." and the others) has none while its size is 0.
    if (_getFileSize(fileBytes) != 0 || !_isFolder(fileBytes)) {
        name += '.';
        take(8, 3);
    }
    return name;
}

long long FileFactory::_getFileSize(std::string_view fileBytes) const {
    requireEntry(fileBytes);
    // The result is wider than 32 bits, so large sizes stay positive: high half 0x8000 with low
    // half 0 gives 2147483648.
    return static_cast<long long>(le16(fileBytes, 28)) + (static_cast<long long>(le16(fileBytes, 30)) << 16);
}

long long FileFactory::_getFileAddress(std::string_view fileBytes) const {
    requireEntry(fileBytes);
    // The halves are not adjacent: 1 at offset 20 and 2 at offset 26 give 65538.
    return static_cast<long long>(le16(fileBytes, 26)) + static_cast<long long>(le16(fileBytes, 20)) * 65536;
}

bool FileFactory::_isFolder(std::string_view fileBytes) const {
    requireEntry(fileBytes);
    // An exact comparison, not a bit test: 0x30, which also has bit 0x10 set, counts as a file.
    return byteAt(fileBytes, 11) == 0x10;
}

// Date word 0x5825 gives 2024-01-05 (44 + 1980, 1, 5) and time word 0x6DAF gives 13:45:30 (13, 45,
// 15 * 2).
DateTime FileFactory::_getCreationDay(std::string_view fileBytes) const {
    requireEntry(fileBytes);
    const unsigned d = le16(fileBytes, 16);
    const unsigned t = le16(fileBytes, 14);
    DateTime created;
    created.year = static_cast<int>(((d >> 9) & 127) + 1980);
    created.month = static_cast<int>((d >> 5) & 15);
    created.day = static_cast<int>(d & 31);
    created.hour = static_cast<int>((t >> 11) & 31);
    created.minute = static_cast<int>((t >> 5) & 63);
    created.second = static_cast<int>((t & 31) * 2);
    // The bit fields can hold values no calendar has, such as month 15 or second 62. A zero date
    // word, with month 0 and day 0, ends here too.
    if (!isValidDateTime(created)) {
        throw ConversionError("invalid creation date or time in directory entry: " +
                              std::to_string(created.year) + "-" + std::to_string(created.month) + "-" +
                              std::to_string(created.day) + " " + std::to_string(created.hour) + ":" +
                              std::to_string(created.minute) + ":" + std::to_string(created.second));
    }
    return created;
}

}  // namespace quorral
