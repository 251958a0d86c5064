#pragma once
// Setup files (extension KVT): a 32-byte file header followed by the
// instrument's setup image. Inside the image, the setup name starts at
// offset 34 of the file and ends at the next 0x00 byte; the instrument type
// number is the 16-bit value at offset 64, low byte first.
#include <optional>
#include <string>
#include <string_view>

namespace quorral {

// The header put in front of a setup image read from an instrument:
// "Ludvue", 1A 00, 20 00, "1", 00, then 20 zero bytes.
std::string_view setupFileHeader();

// The name bytes of a setup file: from offset 34 up to, not including, the
// first 0x00 byte at or after offset 34. Empty when no 0x00 byte follows
// (also for files shorter than 35 bytes). The bytes are not checked.
std::string setupNameBytes(std::string_view file);

// One setup file as a client handed it in.
class setupFile {
public:
    // Throws std::invalid_argument("Invalid bytes provided for setupFile")
    // when no bytes are given at all, and std::invalid_argument when the
    // setup name is not valid UTF-8. An empty byte string is accepted and
    // gives a false setupFile.
    explicit setupFile(std::optional<std::string> bytes);

    const std::string& content() const { return content_; }
    long long size() const { return size_; }
    const std::string& name() const { return name_; }

    // False for an empty file.
    explicit operator bool() const { return !content_.empty() && size_ > 0; }

private:
    std::string content_;
    long long size_ = 0;
    std::string name_;
};

}  // namespace quorral
