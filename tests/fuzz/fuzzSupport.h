#pragma once
// What the fuzz targets share: a quiet log, a way to cut one input into the
// pieces a target needs, and a loopback client for the servers.
#include "helpers.h"
#include "logger.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorral::fuzz {

// A folder of the process's own under the temporary folder, removed at exit.
inline const std::filesystem::path& scratchFolder() {
    static const std::filesystem::path folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorral-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        return std::filesystem::path(pattern);
    }();
    static const struct Remover {
        ~Remover() {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
    } remover;
    return folder;
}

// Points the process-wide log at the scratch folder, once: the parsers log
// what they refuse, and a long run must not fill the working folder.
inline void quietLog() {
    static LoggerClass* log = [] {
        auto* made = new LoggerClass(scratchFolder(), {{"Pellora", false}}, 1 << 20);
        exchangeLogger(made);
        return made;
    }();
    (void)log;
}

// The server a target talks to, made once and ended by QuorralFuzzStop
// (the runner's call after the last input).
template <class Server>
std::unique_ptr<Server>& runningServer() {
    static std::unique_ptr<Server> instance;
    return instance;
}

// Starts a target's server: the asset folder is the source tree's (a launch
// path naming "test"), the log quiet.
template <class Server>
void startServer() {
    setLaunchPath("quorral-fuzz-test");
    quietLog();
    if (!runningServer<Server>()) runningServer<Server>() = std::make_unique<Server>();
}

// Reads an input as pieces: a byte, a choice, or a text up to a separator.
class Pieces {
public:
    Pieces(const std::uint8_t* data, std::size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

    bool empty() const { return rest_.empty(); }
    std::uint8_t byte() {
        if (rest_.empty()) return 0;
        const auto b = static_cast<std::uint8_t>(rest_.front());
        rest_.remove_prefix(1);
        return b;
    }
    // One of n, from one byte.
    std::size_t choice(std::size_t n) { return byte() % n; }
    // The text up to the next `separator` (dropped), or all that is left.
    std::string upTo(char separator) {
        const auto end = rest_.find(separator);
        const std::string piece(rest_.substr(0, end));
        rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
        return piece;
    }
    std::vector<std::string> split(char separator) {
        std::vector<std::string> pieces;
        while (!rest_.empty()) pieces.push_back(upTo(separator));
        return pieces;
    }
    std::string rest() {
        const std::string all(rest_);
        rest_ = {};
        return all;
    }

private:
    std::string_view rest_;
};

// Sends `bytes` to 127.0.0.1:port, ends its side of the connection and
// reads the answer until the server closes or `patience` passes. Empty when
// the server could not be reached.
inline std::string exchangeBytes(std::uint16_t port, std::string_view bytes,
                                 std::chrono::milliseconds patience = std::chrono::milliseconds(3000)) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0) {
        for (std::size_t sent = 0; sent < bytes.size();) {
            const auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;  // the server closed early: that is an answer too
            sent += static_cast<std::size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
        const auto until = std::chrono::steady_clock::now() + patience;
        char buffer[65536];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd wanted{fd, POLLIN, 0};
            if (::poll(&wanted, 1, static_cast<int>(left.count())) != 1) break;
            const auto n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            answer.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return answer;
}

}  // namespace quorral::fuzz
