/*
 * Learns which local IPv4 address the kernel would use towards a target by letting it choose one
 * for a connected datagram socket and reading that choice back.
 */
#include "common/localRoute.h"

#include "common/fileDescriptor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorral {

std::optional<std::string> routeSourceAddress(const std::string& probe) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(80);
    if (::inet_pton(AF_INET, probe.c_str(), &target.sin_addr) != 1) return std::nullopt;
    const FileDescriptor socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket) return std::nullopt;
    const int fd = socket.get();
    std::optional<std::string> address;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    char text[INET_ADDRSTRLEN];
    // The order matters: connect makes the kernel pick the source address, and before it
    // getsockname would report 0.0.0.0.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
        ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr) {
        address = text;
    }
    return address;
}

}  // namespace quorral
