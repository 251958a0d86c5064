/*
 * Builds setup images and keeps them in a map under the name read from the image itself. The
 * active image is held apart from the map, so storing an image does not activate it.
 */
#include "SimSetupStore.h"

#include "SimContent.h"

#include <algorithm>

namespace quorral::sim {

Bytes SimSetupStore::fileHeader() {
    Bytes header("Ludvue\x1a\x00\x20\x00\x31\x00", 12);
    header.resize(32, '\0');
    return header;
}

Bytes SimSetupStore::makeImage(std::string_view name, int typeCode, std::size_t size, std::uint64_t seed) {
    size = std::max<std::size_t>(size, 64);
    // An odd size is rounded up: 101 becomes 102.
    size += size % 2;
    Bytes image = SimContent::pattern(seed).read(size, 0, size);
    image[0] = '\x01';
    image[1] = '\x00';
    // At most 28 characters fill bytes 2 to 29, so bytes 30 and 31 stay zero and nameOf() finds an
    // end.
    const std::size_t nameLength = std::min<std::size_t>(name.size(), 28);
    std::fill(image.begin() + 2, image.begin() + 32, '\0');
    std::copy(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(nameLength), image.begin() + 2);
    image[32] = static_cast<char>(typeCode & 0xFF);
    image[33] = static_cast<char>((typeCode >> 8) & 0xFF);
    return image;
}

std::string SimSetupStore::nameOf(const Bytes& image) {
    if (image.size() <= 2) return {};
    const auto end = image.find('\0', 2);
    if (end == Bytes::npos) return {};
    return image.substr(2, end - 2);
}

bool SimSetupStore::store(Bytes image, bool overwrite) {
    // An image without a zero byte after its name is kept under the empty name.
    std::string name = nameOf(image);
    if (!overwrite && stored_.count(name) != 0) return false;
    stored_[std::move(name)] = std::move(image);
    return true;
}

std::optional<Bytes> SimSetupStore::find(std::string_view name) const {
    const auto it = stored_.find(name);
    if (it == stored_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> SimSetupStore::names() const {
    std::vector<std::string> out;
    for (const auto& [name, image] : stored_) out.push_back(name);
    return out;
}

}  // namespace quorral::sim
