#pragma once
// A DeviceFileInterface over folder images kept in memory, for the tests of
// the folder tree and of the download engine's path search.
#include "Device/DeviceFileInterface.h"

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace quorral::test {

// Folders served from images by address; scripted replies for an address
// come first. Every read is recorded.
class FakeFolders : public DeviceFileInterface {
public:
    explicit FakeFolders(std::string serial) : serial_(std::move(serial)) {}

    struct Read {
        long long address, offset, length;
        friend bool operator==(const Read&, const Read&) = default;
        friend std::ostream& operator<<(std::ostream& out, const Read& r) {
            return out << "(" << r.address << "," << r.offset << "," << r.length << ")";
        }
    };

    std::map<long long, Bytes> images;
    std::map<long long, std::deque<std::optional<Bytes>>> scripted;
    std::size_t replyLimit = 8192;
    std::vector<Read> reads;

    std::optional<Bytes> readFolderData(long long address, long long offset, long long length) override {
        reads.push_back({address, offset, length});
        auto& script = scripted[address];
        if (!script.empty()) {
            auto next = script.front();
            script.pop_front();
            return next;
        }
        const Bytes& image = images[address];
        if (offset >= static_cast<long long>(image.size())) return Bytes();
        return image.substr(static_cast<std::size_t>(offset),
                            std::min<std::size_t>(static_cast<std::size_t>(length), replyLimit));
    }
    std::optional<std::string> get_serial() override { return serial_; }

private:
    std::string serial_;
};

}  // namespace quorral::test
