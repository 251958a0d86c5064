#pragma once
// Turns an instrument's 32-byte directory entry (FAT short-name layout,
// little-endian) into a file record.
//
//   0  8  name, one ISO 8859-1 character per byte; 0xE5 first: deleted;
//         0x00 first: no further entries (never handed in here)
//   8  3  extension
//  11  1  attribute: a folder when exactly 0x10
//  14  2  creation time: hour bits 15-11, minute 10-5, seconds/2 4-0
//  16  2  creation date: year-1980 bits 15-9, month 8-5, day 4-0
//  20  2  first cluster, high half
//  26  2  first cluster, low half
//  28  4  size in bytes
#include "deviceFile.h"

#include <memory>
#include <string>
#include <string_view>

namespace quorral {

class FileFactory {
public:
    static constexpr std::size_t entrySize = 32;

    // A DeviceFile, or a NoneFile for a deleted entry (first byte 0xE5, the
    // rest not read). Throws
    // std::out_of_range for fewer than 32 bytes and ConversionError when the
    // creation date or time names no real calendar time.
    std::shared_ptr<DeviceFile> parseBytes(std::string_view fileBytes) const;

    // The name bytes, then "." and the extension bytes for a file, and for a
    // folder whose size is not 0, every white-space character removed;
    // UTF-8.
    std::string _getName(std::string_view fileBytes) const;
    long long _getFileSize(std::string_view fileBytes) const;
    long long _getFileAddress(std::string_view fileBytes) const;
    bool _isFolder(std::string_view fileBytes) const;
    DateTime _getCreationDay(std::string_view fileBytes) const;
};

}  // namespace quorral
