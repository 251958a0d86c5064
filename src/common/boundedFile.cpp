/*
 * Checks a path, opens it, checks the descriptor and reads into a buffer that grows up to one byte
 * beyond the bound. Failures come back as an outcome with an errno where a system call failed;
 * readBoundedFileText turns them into an exception. The bound is not kept in the result, so reason
 * must be given the same one that the read used.
 */
#include "common/boundedFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/fileDescriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorral {

namespace {

// The text stays empty, so a failure hands out no partly read content.
BoundedFile failed(BoundedFile::Outcome outcome, int error = 0) {
    BoundedFile result;
    result.outcome = outcome;
    result.error = error;
    return result;
}

// ENOTDIR means that a part of the path before the last is no folder, so the file cannot exist
// either.
BoundedFile failedBy(int error) {
    return failed(error == ENOENT || error == ENOTDIR ? BoundedFile::Outcome::missing
                                                      : BoundedFile::Outcome::unreadable,
                  error);
}

}  // namespace

std::string BoundedFile::reason(std::size_t maxBytes) const {
    switch (outcome) {
        case Outcome::read: return {};
        case Outcome::missing:
        case Outcome::unreadable: return std::strerror(error);
        case Outcome::notRegular: return "not a regular file";
        case Outcome::tooLarge: return "larger than " + std::to_string(maxBytes) + " bytes";
    }
    return {};
}

BoundedFile readBoundedFile(const std::filesystem::path& file, std::size_t maxBytes) {
    struct stat info {};
    // A device or FIFO is never opened: opening one may block or act.
    if (::stat(file.c_str(), &info) != 0) return failedBy(errno);
    if (!S_ISREG(info.st_mode)) return failed(BoundedFile::Outcome::notRegular);
    // Refuses a file already known to be too large before opening it; the reading loop catches one
    // that grows later.
    if (static_cast<unsigned long long>(info.st_size) > maxBytes) return failed(BoundedFile::Outcome::tooLarge);
    // Without blocking, should a FIFO have taken the file's place since.
    const FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    // A file removed since the first look ends here as missing, not as unreadable.
    if (!fd) return failedBy(errno);
    if (::fstat(fd.get(), &info) != 0) return failedBy(errno);
    if (!S_ISREG(info.st_mode)) return failed(BoundedFile::Outcome::notRegular);

    BoundedFile result;
    // One byte beyond the bound tells a file that is too large; the size
    // is a guess only (it may have changed, and some files show none).
    std::size_t got = 0;
    // With a size of 3 and a bound of 10 the buffer gets 4 bytes: the read fills 3, and the next
    // one finds the end without the buffer having to grow.
    result.text.resize(std::min<std::size_t>(static_cast<std::size_t>(info.st_size), maxBytes) + 1);
    for (;;) {
        if (got == result.text.size()) {
            if (got > maxBytes) return failed(BoundedFile::Outcome::tooLarge);
            // A file that shows size 0 starts with one byte and grows to 4096, then doubles,
            // capped at the bound plus one. The buffer is full here, so it must grow: a read of
            // zero bytes would look like the end of the file.
            result.text.resize(std::min<std::size_t>(std::max<std::size_t>(2 * got, 4096), maxBytes + 1));
        }
        const ssize_t n = ::read(fd.get(), result.text.data() + got, result.text.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failedBy(errno);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > maxBytes) return failed(BoundedFile::Outcome::tooLarge);
    // Cuts off the unused rest of the buffer, which resize had filled with NULs.
    result.text.resize(got);
    result.outcome = BoundedFile::Outcome::read;
    return result;
}

BoundedFileError::BoundedFileError(const std::filesystem::path& file, const BoundedFile& result, std::size_t maxBytes)
    : std::runtime_error(file.string() + ": " + result.reason(maxBytes)),
      outcome_(result.outcome),
      error_(result.error) {}

std::string readBoundedFileText(const std::filesystem::path& file, std::size_t maxBytes) {
    BoundedFile result = readBoundedFile(file, maxBytes);
    if (!result) throw BoundedFileError(file, result, maxBytes);
    // A member of a local is not moved on return by itself; without std::move the whole text would
    // be copied.
    return std::move(result.text);
}

}  // namespace quorral
