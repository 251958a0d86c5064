/*
 * Writes new content to a temporary file in the target's own folder and renames it over the
 * target, in one variant for Windows and one for POSIX systems. On POSIX both overloads of
 * replaceFileAtomically end in replaceWithMode and differ only in whether a mode is forced. The
 * order there is write, set the mode, flush, close, rename, so the target's name never leads to a
 * half-written file. moveIntoPlaceDurably starts from a file that is already written and flushes
 * it before the rename.
 */
#include "common/atomicFile.h"

#include <cerrno>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <system_error>

#if defined(_WIN32)
#include <random>
#else
#include "common/fileDescriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace quorral {

namespace fs = std::filesystem;

namespace {
// Takes errno as it stands, so a caller that cleans up first has to save it and put it back.
[[noreturn]] void throwErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}
}  // namespace

#if defined(_WIN32)
void replaceFileAtomically(const fs::path& path, const std::string& text) {
    const fs::path target = fs::exists(path) ? fs::canonical(path) : fs::absolute(path);
    const fs::path temporary =
        target.parent_path() / ("." + target.filename().string() + "." + std::to_string(std::random_device{}()));
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file << text;
        // Closing flushes the stream's buffer, so the check after it also catches a write that
        // fails only at this point.
        file.close();
        if (!file) {
            std::error_code ignored;
            fs::remove(temporary, ignored);
            throw std::runtime_error("cannot write " + temporary.string());
        }
    }
    std::error_code ec;
    fs::rename(temporary, target, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw fs::filesystem_error("cannot replace", target, ec);
    }
}

void replaceFileAtomically(const fs::path& path, const std::string& text, fs::perms) {
    replaceFileAtomically(path, text);
}

void moveIntoPlaceDurably(const fs::path& finished, const fs::path& target) { fs::rename(finished, target); }
#else
namespace {
void replaceWithMode(const fs::path& path, const std::string& text, std::optional<fs::perms> forcedMode) {
    const bool exists = fs::exists(path);
    // canonical resolves links, so the rename replaces the file a link points to and not the link.
    // It fails on a missing path, hence absolute for a new file.
    const fs::path target = exists ? fs::canonical(path) : fs::absolute(path);
    struct stat original {};
    if (exists && ::stat(target.c_str(), &original) != 0) throwErrno("cannot inspect " + target.string());

    std::string hidden = ".";
    hidden += target.filename().string();
    // mkstemp needs the six X at the end and overwrites them in place with the name it picked. It
    // creates the file with mode 0600, so the content stays private until a mode is set below.
    hidden += ".XXXXXX";
    std::string temporary = (target.parent_path() / hidden).string();
    FileDescriptor file(::mkstemp(temporary.data()));
    if (!file) throwErrno("cannot create a file beside " + target.string());
    const int fd = file.get();
    const auto fail = [&](const std::string& what) {
        const int error = errno;
        file.close();
        ::unlink(temporary.c_str());
        errno = error;
        throwErrno(what);
    };
    // write may take only a part: if it takes 4096 of 10000 bytes, the next call starts at 4096
    // and asks for 5904. An empty text skips the loop and gives an empty file.
    for (std::size_t written = 0; written < text.size();) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write " + temporary);
        }
        written += static_cast<std::size_t>(n);
    }
    if (forcedMode) {
        if (::fchmod(fd, static_cast<mode_t>(*forcedMode)) != 0) fail("cannot set the mode of " + temporary);
    } else if (exists) {
        // The mask drops the file type from st_mode: 0100644 becomes 0644.
        if (::fchmod(fd, original.st_mode & 07777) != 0) fail("cannot set the mode of " + temporary);
        if (::fchown(fd, original.st_uid, original.st_gid) != 0) {
            // Only the owner may stay unchanged here; the content is what counts.
        }
    } else {
        // The umask can only be read by setting it, so it is put back at once. With a umask of 022
        // a new file gets 0644, as from an ordinary creation, instead of mkstemp's 0600.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        if (::fchmod(fd, 0666 & ~mask) != 0) fail("cannot set the mode of " + temporary);
    }
    // The content must be on disk before the rename, or a crash could leave the new name on an
    // incomplete file.
    if (::fsync(fd) != 0) fail("cannot write " + temporary);
    if (file.close() != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        errno = error;
        throwErrno("cannot write " + temporary);
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        errno = error;
        throwErrno("cannot replace " + target.string());
    }
}
}  // namespace

void replaceFileAtomically(const fs::path& path, const std::string& text) { replaceWithMode(path, text, {}); }

void moveIntoPlaceDurably(const fs::path& finished, const fs::path& target) {
    {
        const FileDescriptor file(::open(finished.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file) throwErrno("open " + finished.string());
        if (::fsync(file.get()) != 0) throwErrno("fsync " + finished.string());
    }
    fs::rename(finished, target);
    // The rename is on disk once its folder is; a folder that cannot be
    // opened or flushed leaves the file in place all the same.
    const FileDescriptor folder(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder) ::fsync(folder.get());
}

void replaceFileAtomically(const fs::path& path, const std::string& text, fs::perms mode) {
    replaceWithMode(path, text, mode);
}
#endif

}  // namespace quorral
