#include "singleInstance/SingleInstance.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <system_error>

namespace quorral {

SingleInstance::SingleInstance(std::string_view name) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The leading zero byte makes the name abstract: no file is made.
    if (name.empty() || name.size() + 1 > sizeof address.sun_path) {
        throw std::invalid_argument("single-instance name must have 1 to 106 characters");
    }
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());

    // Close-on-exec: a program we start (the restart helper) must not
    // inherit the lock and keep it after we end.
    FileDescriptor lock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!lock) throw std::system_error(errno, std::generic_category(), "single-instance lock");
    if (::bind(lock.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        const int err = errno;
        if (err == EADDRINUSE) throw SingleInstanceException("Another instance of Quorral is already running");
        throw std::system_error(err, std::generic_category(), "single-instance lock");
    }
    fd_ = std::move(lock);
}

SingleInstance::~SingleInstance() = default;

}  // namespace quorral
