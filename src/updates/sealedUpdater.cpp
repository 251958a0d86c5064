/*
 * Turns an updater file into a sealed in-memory copy that can be executed by path. The constructor
 * reads the file into memory, compares the digest of those bytes, writes the same bytes to a memfd
 * and seals it; the file on disk is not opened again. The object owns the descriptor, with -1
 * meaning none, until it is destroyed, moved from or told to keep it until exit.
 */
#include "updates/sealedUpdater.h"

#include "UserInterface/passwordHelper.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace quorral {

namespace {

std::string readOnce(const std::filesystem::path& file) {
    // O_NOFOLLOW refuses a link as the last part of the path only; links among the folders are
    // still followed.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("Cannot open " + file.string() + ": " + std::strerror(errno));
    // Asked of the open descriptor, not the path, so the answer is about the very file that is
    // read below.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uintmax_t>(st.st_size) > SealedUpdater::maxBytes) {
        ::close(fd);
        throw std::runtime_error("Not an updater file: " + file.string());
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, because close may change errno.
            const int err = errno;
            ::close(fd);
            throw std::runtime_error("Cannot read " + file.string() + ": " + std::strerror(err));
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        // Checked again while reading, as the file may have grown since fstat.
        if (bytes.size() > SealedUpdater::maxBytes) {
            ::close(fd);
            throw std::runtime_error("Not an updater file: " + file.string());
        }
    }
    ::close(fd);
    return bytes;
}

}  // namespace

std::string sha256Hex(const std::string& bytes) { return PasswordHelper::digest(bytes); }

SealedUpdater::SealedUpdater(const std::filesystem::path& file, const std::string& expectedDigest) {
    const std::string bytes = readOnce(file);
    if (sha256Hex(bytes) != expectedDigest) throw std::runtime_error("Error checking checksum");
    // Without MFD_ALLOW_SEALING the F_ADD_SEALS call below would fail.
    fd_ = ::memfd_create("updater", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd_ < 0) throw std::runtime_error(std::string("Cannot hold the updater: ") + std::strerror(errno));
    std::size_t done = 0;
    // write may take fewer bytes than asked for, so the loop goes on from done.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The destructor does not run when a constructor throws, so the descriptor is closed
            // by hand here and below.
            const int err = errno;
            ::close(fd_);
            fd_ = -1;
            throw std::runtime_error(std::string("Cannot hold the updater: ") + std::strerror(err));
        }
        done += static_cast<std::size_t>(n);
    }
    ::fchmod(fd_, 0500);
    // Added after the last write, since F_SEAL_WRITE also stops this process. F_SEAL_SEAL fixes
    // the set of seals.
    if (::fcntl(fd_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        const int err = errno;
        ::close(fd_);
        fd_ = -1;
        throw std::runtime_error(std::string("Cannot seal the updater: ") + std::strerror(err));
    }
}

SealedUpdater::~SealedUpdater() {
    if (fd_ >= 0) ::close(fd_);
}

// The source gets -1, so the descriptor is closed once.
SealedUpdater::SealedUpdater(SealedUpdater&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

// Names this process by number, as /proc/self would mean the started program, which does not
// inherit the close-on-exec descriptor. Call it before keepUntilExit or a move; afterwards the
// path ends in -1.
std::string SealedUpdater::execPath() const {
    return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_);
}

// Forgets the number without closing, so the destructor skips it and the kernel closes the
// descriptor at exit.
void SealedUpdater::keepUntilExit() { fd_ = -1; }

}  // namespace quorral
