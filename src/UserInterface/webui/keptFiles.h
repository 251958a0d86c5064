#pragma once
// The static folder's small files kept in memory, so that a request for one
// costs a single look at the file instead of resolving, opening and reading
// it. A kept file is served only while the path still leads to the same
// unchanged file (device, inode, time and size); else it is looked up and
// read again. Bounded in files and bytes; a file over the bound per file is
// not kept (it is sent as it is read).
#include "UserInterface/webui/WebMessage.h"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorral {

class KeptFiles {
public:
    struct Limits {
        std::size_t files = 256;
        std::uint64_t bytesPerFile = 256 * 1024;
        std::uint64_t bytes = 16 * 1024 * 1024;
    };

    explicit KeptFiles(std::filesystem::path folder);
    KeptFiles(std::filesystem::path folder, Limits limits);

    // The reply to `relative` (the part of the path after "/static/", as
    // requested): the file's bytes, or what fileReply gives (a file sent as
    // it is read, or 404).
    WebReply reply(std::string_view relative);

    // Files kept now.
    std::size_t size() const;

private:
    struct Kept;

    std::shared_ptr<const Kept> lookup(const std::string& relative) const;
    void keep(const std::string& relative, std::shared_ptr<const Kept> kept);

    const std::filesystem::path folder_;
    const Limits limits_;
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<const Kept>, std::less<>> kept_;
    std::uint64_t bytes_ = 0;
};

}  // namespace quorral
