/*
 * Fills an anonymous memory file with the given bytes and names it through this process's
 * descriptor table.
 */
#include "common/memoryFile.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quorral {

MemoryFile::MemoryFile(const char* name, std::string_view bytes) : fd_(::memfd_create(name, MFD_CLOEXEC)) {
    if (!fd_) throw std::system_error(errno, std::generic_category(), "cannot make an in-memory file");
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::system_error(errno, std::generic_category(), "cannot fill an in-memory file");
        done += static_cast<std::size_t>(n);
    }
    // Opening this name starts reading at offset 0, though the writes left fd_ at the end.
    path_ = "/proc/self/fd/" + std::to_string(fd_.get());
}

}  // namespace quorral
