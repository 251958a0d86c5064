/*
 * Moving from or closing a descriptor leaves -1 behind, which makes a later close() or the
 * destructor do nothing.
 */
#include "common/fileDescriptor.h"

#include <unistd.h>

namespace quorral {

FileDescriptor::~FileDescriptor() { close(); }

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

int FileDescriptor::close() {
    if (fd_ < 0) return 0;
    // Cleared before the system call, so even a failed close is not repeated.
    return ::close(std::exchange(fd_, -1));
}

}  // namespace quorral
