/*
 * Cuts the name out of a setup file's bytes and refuses a file whose name is not valid UTF-8. The
 * constructor first stores the bytes and their length, then reads the name from the stored copy.
 */
#include "setupFile.h"

#include "common/jsonText.h"

#include <stdexcept>

namespace quorral {

namespace {
constexpr std::size_t nameOffset = 34;
constexpr char header[] =
    "Ludvue\x1a\x00\x20\x00\x31\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00";
// The minus one leaves out the zero that ends the literal itself: 12 + 20 = 32 bytes.
static_assert(sizeof(header) - 1 == 32);
}  // namespace

std::string_view setupFileHeader() { return {header, sizeof(header) - 1}; }

std::string setupNameBytes(std::string_view file) {
    // A 34-byte file ends just before the name.
    if (file.size() <= nameOffset) return {};
    const auto end = file.find('\0', nameOffset);
    if (end == std::string_view::npos) return {};
    return std::string(file.substr(nameOffset, end - nameOffset));
}

setupFile::setupFile(std::optional<std::string> bytes) {
    if (!bytes) {
        size_ = 0;
        throw std::invalid_argument("Invalid bytes provided for setupFile");
    }
    content_ = std::move(*bytes);
    size_ = static_cast<long long>(content_.size());
    name_ = setupNameBytes(content_);
    if (toValidUtf8(name_) != name_) throw std::invalid_argument("setup name is not valid UTF-8");
}

}  // namespace quorral
