/*
 * Asks a time server over UDP for the time and turns its answer into a system_clock time point.
 * getTime() resolves the host, sends the packet from makeRequest() with a random nonce, waits in
 * waitReadable() and hands the datagram to readReply(), which accepts it only if the nonce came
 * back. Between calls only each thread's random engine is kept.
 */
#include "Measurement/sntpClient.h"

#include "common/fileDescriptor.h"

#include <cerrno>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <memory>
#include <random>

namespace quorral {

namespace {

// Seconds from 1900-01-01 (NTP era 0) to 1970-01-01.
constexpr std::int64_t ntpToUnix = 2208988800LL;

constexpr std::size_t originateOffset = 24;
constexpr std::size_t transmitOffset = 40;

// Most significant byte first, as NTP sends it. The caller must make sure that offset + 8 bytes
// exist; nothing is checked here.
std::uint64_t readBig64(std::span<const std::uint8_t> bytes, std::size_t offset) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) value = (value << 8) | bytes[offset + i];
    return value;
}

void writeBig64(std::uint8_t* out, std::uint64_t value) {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>(value & 0xff);
        value >>= 8;
    }
}

struct AddrInfoFree {
    void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

// Zero is drawn again, so a reply whose originate field was left at zero can never match a
// request.
std::uint64_t randomNonce() {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    std::uint64_t nonce = 0;
    while (nonce == 0) nonce = engine();
    return nonce;
}

// Waits for the reply on a connected socket until the deadline or the cancel
// descriptor; true when a datagram is there to read.
bool waitReadable(int fd, int cancelFd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // Rounded up, because poll() counts whole milliseconds: with 0.4 ms left it waits 1 ms
        // instead of giving up early. The time left is worked out anew in each round, so
        // interrupted waits do not extend the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd fds[2] = {{fd, POLLIN, 0}, {cancelFd, POLLIN, 0}};
        const int rc = ::poll(fds, cancelFd >= 0 ? 2 : 1, static_cast<int>(left.count()));
        if (rc < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (rc == 0) return false;
        // Checked before the socket, so a cancel wins even when a reply has arrived as well.
        if (cancelFd >= 0 && fds[1].revents != 0) return false;
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
        if (fds[0].revents & POLLIN) return true;
    }
}

}  // namespace

std::array<std::uint8_t, SntpClient::packetSize> SntpClient::makeRequest(std::uint64_t nonce) {
    std::array<std::uint8_t, packetSize> packet{};
    packet[0] = (0 << 6) | (3 << 3) | 3;  // no leap warning, version 3, client mode
    writeBig64(packet.data() + transmitOffset, nonce);
    return packet;
}

std::optional<SntpClient::TimePoint> SntpClient::readReply(std::span<const std::uint8_t> reply, std::uint64_t nonce) {
    // Must come before the fixed-offset reads below, which reach up to byte 47.
    if (reply.size() < packetSize) return std::nullopt;
    const unsigned leap = reply[0] >> 6;
    const unsigned mode = reply[0] & 0x7;
    const unsigned stratum = reply[1];
    if (leap == 3 || mode != 4 || stratum < 1 || stratum > 15) return std::nullopt;
    if (readBig64(reply, originateOffset) != nonce) return std::nullopt;
    const std::uint64_t transmit = readBig64(reply, transmitOffset);
    if (transmit == 0) return std::nullopt;

    std::int64_t seconds = static_cast<std::int64_t>(transmit >> 32);
    // Seconds 0 become 4294967296 in era 1, which is 2085978496 after the Unix offset is taken
    // off.
    if ((seconds & 0x80000000LL) == 0) seconds += 0x100000000LL;  // era 1, from 2036-02-07
    const std::uint64_t fraction = transmit & 0xffffffffULL;
    // The fraction counts units of 1/2^32 second: 0x80000000 gives 500000 microseconds. The
    // product stays below 2^52, so it cannot overflow 64 bits.
    const auto micros = static_cast<std::int64_t>((fraction * 1000000ULL) >> 32);
    const auto sinceEpoch = std::chrono::seconds(seconds - ntpToUnix) + std::chrono::microseconds(micros);
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(sinceEpoch));
}

std::optional<SntpClient::TimePoint> SntpClient::getTime(const std::string& host, std::uint16_t port,
                                                         std::chrono::milliseconds timeout, int cancelFd) const {
    try {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_DGRAM;
        hints.ai_flags = AI_NUMERICSERV;
        addrinfo* found = nullptr;
        if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) {
            return std::nullopt;
        }
        const std::unique_ptr<addrinfo, AddrInfoFree> list(found);

        const std::uint64_t nonce = randomNonce();
        const auto request = makeRequest(nonce);
        // Set after the name is resolved and shared by all addresses tried.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // A failed socket, connect or send moves on to the next address. Once a request has gone
        // out, its outcome is final: a timeout, a cancel or a rejected reply ends the call.
        for (const addrinfo* a = list.get(); a; a = a->ai_next) {
            const FileDescriptor sock(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
            if (!sock) continue;
            // A connected socket receives datagrams from the server's address
            // and port only.
            if (::connect(sock.get(), a->ai_addr, a->ai_addrlen) != 0) continue;
            if (::send(sock.get(), request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) continue;
            if (!waitReadable(sock.get(), cancelFd, deadline)) return std::nullopt;
            std::array<std::uint8_t, 512> reply{};
            // Does not block even if the datagram poll() announced is gone by now, which would
            // otherwise outlast the deadline.
            const ssize_t n = ::recv(sock.get(), reply.data(), reply.size(), MSG_DONTWAIT);
            if (n < 0) return std::nullopt;
            return readReply(std::span<const std::uint8_t>(reply.data(), static_cast<std::size_t>(n)), nonce);
        }
        return std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace quorral
