/*
 * Narrows the update folder's permissions and checks the updater's owner, mode and digest.
 * makePrivateFolder changes the folder when it is set up, while the two checks only read and
 * throw. checkPrivateFolder covers the folder and its parents and checkUpdater the file alone, so
 * neither stands in for the other.
 */
#include "updates/updaterFile.h"

#include "common/sha256Hex.h"
#include "common/fileDescriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace quorral {

namespace fs = std::filesystem;

namespace {

constexpr mode_t othersMayWrite = S_IWGRP | S_IWOTH;

bool ownedByUsOrRoot(const struct stat& st) { return st.st_uid == ::geteuid() || st.st_uid == 0; }

std::string readUpdater(const fs::path& file) {
    // O_NOFOLLOW refuses a link as the last path element. The tests below use this descriptor and
    // not the path, so the file tested is the file read.
    const FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) throw std::runtime_error("Cannot open " + file.string() + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uintmax_t>(st.st_size) > maxUpdaterBytes) {
        throw std::runtime_error("Not an updater file: " + file.string());
    }
    if (st.st_uid != ::geteuid() || (st.st_mode & othersMayWrite) != 0) {
        throw std::runtime_error("The updater may be changed by another user: " + file.string());
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error("Cannot read " + file.string() + ": " + std::strerror(errno));
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        // The file may have grown since fstat, so the bound is kept while reading too.
        if (bytes.size() > maxUpdaterBytes) throw std::runtime_error("Not an updater file: " + file.string());
    }
    return bytes;
}

}  // namespace

void makePrivateFolder(const fs::path& folder) {
    fs::create_directories(folder);
    struct stat st {};
    // A mode of 0775 becomes 0755; the mask 07777 drops the file-type bits that st_mode also
    // holds.
    if (::stat(folder.c_str(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & othersMayWrite) != 0) {
        ::chmod(folder.c_str(), st.st_mode & 07777 & ~othersMayWrite);
    }
}

void checkPrivateFolder(const fs::path& folder) {
    std::error_code ec;
    // Links are resolved first, so that the walk upwards meets the real parents.
    const fs::path real = fs::canonical(folder, ec);
    if (ec) throw std::runtime_error("Error update path");
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & othersMayWrite) != 0) {
        throw std::runtime_error("The update folder may be changed by another user: " + real.string());
    }
    // The root is tested too before the loop ends. A parent with mode 1777 passes, since in a
    // sticky folder other users cannot rename or remove entries they do not own; one with 0775
    // fails.
    for (fs::path above = real.parent_path();; above = above.parent_path()) {
        if (::stat(above.c_str(), &st) != 0 || !ownedByUsOrRoot(st) ||
            ((st.st_mode & othersMayWrite) != 0 && (st.st_mode & S_ISVTX) == 0)) {
            throw std::runtime_error("The update folder may be changed by another user through " + above.string());
        }
        if (above == above.root_path()) break;
    }
}

void checkUpdater(const fs::path& file, const std::string& expectedDigest) {
    if (sha256Hex(readUpdater(file)) != expectedDigest) throw std::runtime_error("Error checking checksum");
}

}  // namespace quorral
