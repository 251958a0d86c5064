#pragma once
// Owns one open file descriptor and closes it when it goes, on every path
// out of the scope that opened it.
#include <utility>

namespace quorral {

class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor();
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes now; the close's own result (0, or -1 with errno set), for
    // writers that must know their bytes reached the file.
    int close();

private:
    int fd_ = -1;
};

}  // namespace quorral
