/*
 * Answers requests for static files from an in-memory map, with the disk as the authority. A
 * request looks up its entry and compares a fresh stat with the entry's stamp; on a miss or
 * mismatch the file is opened, read through that descriptor and stored. The mutex guards the map
 * and the byte total and is not held during file access, so two threads may load the same file and
 * the later one replaces the entry. Entries are shared and constant, so a reply keeps its bytes
 * after the map drops them.
 */
#include "UserInterface/webui/keptFiles.h"

#include "UserInterface/webui/StaticFiles.h"

#include <boost/beast/http/field.hpp>

#include <sys/stat.h>
#include <unistd.h>

namespace quorral {

namespace fs = std::filesystem;
namespace http = boost::beast::http;

namespace {

// What tells that the file a path leads to is another or has changed.
struct Stamp {
    dev_t device = 0;
    ino_t inode = 0;
    timespec modified{};
    timespec changed{};
    off_t size = -1;

    explicit Stamp(const struct stat& status)
        : device(status.st_dev),
          inode(status.st_ino),
          modified(status.st_mtim),
          changed(status.st_ctim),
          size(status.st_size) {}

    // The change time also catches a rewrite of equal length whose modification time was set back.
    bool operator==(const Stamp& other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
               changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
};

// stat follows symbolic links, so a link pointed at another file gives another stamp.
std::optional<Stamp> stampOf(const fs::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    return Stamp(status);
}

}  // namespace

struct KeptFiles::Kept {
    fs::path path;  // the folder and the decoded relative path, as asked
    Stamp stamp;
    std::string contentType;
    std::shared_ptr<const std::string> bytes;
    // The heads of its reply, made as the server first sends them.
    std::shared_ptr<ReplyHeads> heads;
};

KeptFiles::KeptFiles(fs::path folder) : KeptFiles(std::move(folder), Limits{}) {}

KeptFiles::KeptFiles(fs::path folder, Limits limits) : folder_(std::move(folder)), limits_(limits) {}

std::size_t KeptFiles::size() const {
    std::lock_guard lock(mutex_);
    return kept_.size();
}

std::shared_ptr<const KeptFiles::Kept> KeptFiles::lookup(const std::string& relative) const {
    std::lock_guard lock(mutex_);
    const auto it = kept_.find(relative);
    return it == kept_.end() ? nullptr : it->second;
}

void KeptFiles::keep(const std::string& relative, std::shared_ptr<const Kept> kept) {
    const auto size = kept->bytes->size();
    std::lock_guard lock(mutex_);
    // The old entry goes first, so its bytes are not counted twice and a replacement at the file
    // limit does not empty the map.
    if (const auto it = kept_.find(relative); it != kept_.end()) {
        bytes_ -= it->second->bytes->size();
        kept_.erase(it);
    }
    // A full map is emptied whole, with no order of use to maintain. By default, 64 files of 256
    // KiB fill the 16 MiB exactly, and the next new one clears them and stays alone.
    if (kept_.size() >= limits_.files || bytes_ + size > limits_.bytes) {
        kept_.clear();
        bytes_ = 0;
    }
    bytes_ += size;
    kept_.emplace(relative, std::move(kept));
}

WebReply KeptFiles::reply(std::string_view relative) {
    const std::string key(relative);
    auto kept = lookup(key);
    if (kept) {
        const auto now = stampOf(kept->path);
        // Drops only this call's pointer; the stale entry stays in the map until keep() replaces
        // or clears it.
        if (!now || !(*now == kept->stamp)) kept.reset();
    }
    if (!kept) {
        const auto file = staticFile(folder_, relative);
        WebReply reply = fileReply(file);
        const auto decoded = percentDecoded(relative);
        if (!reply.file || !decoded) return reply;
        struct stat opened {};
        // Measured on the open descriptor, so stamp and size belong to the file being read, even
        // if the path is switched meanwhile.
        const int fd = reply.file->file().native_handle();
        if (::fstat(fd, &opened) != 0 || static_cast<std::uint64_t>(opened.st_size) > limits_.bytesPerFile) {
            return reply;
        }
        auto made =
            std::make_shared<Kept>(Kept{folder_ / *decoded, Stamp(opened), {}, nullptr, std::make_shared<ReplyHeads>()});
        // The path must still lead to the file opened.
        if (const auto asked = stampOf(made->path); !asked || !(*asked == made->stamp)) return reply;
        std::string bytes(static_cast<std::size_t>(opened.st_size), '\0');
        std::size_t got = 0;
        while (got < bytes.size()) {
            // pread leaves the file position alone, so the reply returned on an error or early end
            // can still send the file from its start.
            const auto read = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
            if (read <= 0) return reply;
            got += static_cast<std::size_t>(read);
        }
        made->contentType = std::string(contentTypeOf(*file));
        made->bytes = std::make_shared<const std::string>(std::move(bytes));
        keep(key, made);
        kept = std::move(made);
    }
    WebReply reply;
    reply.headers.set(http::field::content_type, kept->contentType);
    reply.headers.set(http::field::cache_control, "no-cache");
    reply.headers.set("X-Content-Type-Options", "nosniff");
    reply.shared = kept->bytes;
    reply.heads = kept->heads;
    return reply;
}

}  // namespace quorral
