#include "UserInterface/webui/apiForward.h"

#include "UserInterface/webui/WebServer.h"
#include "testSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace quorral {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool sendAll(int fd, std::string_view bytes, std::atomic<std::size_t>* counted = nullptr) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (counted) *counted += static_cast<std::size_t>(n);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The API as the forward meets it, on a loopback port of its own: each
// connection's request is read whole (by its Content-Length) and answered by
// the test's script on a thread of its own, like the API's HTTP/1.0 replies
// without a length: the reply ends where the script closes.
class FakeApi {
public:
    struct Connection {
        int fd;
        std::string request;
        FakeApi& api;
        // Sends, counting what the system took; false once the forward is gone.
        bool send(std::string_view bytes) {
            if (sendAll(fd, bytes, &api.sent)) return true;
            api.forwardGone = true;
            return false;
        }
        // Ends the connection with a reset: the reply breaks off.
        void reset() {
            const linger now{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        }
    };
    using Script = std::function<void(Connection&)>;

    explicit FakeApi(Script script) : script_(std::move(script)), listener_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 8) != 0) {
            ADD_FAILURE() << "listen";
        }
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = std::to_string(ntohs(address.sin_port));
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeApi() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        for (auto& connection : connections_) connection.join();
        ::close(listener_);
    }

    const std::string& port() const { return port_; }
    std::atomic<std::size_t> sent{0};
    std::atomic<bool> forwardGone{false};
    // The last request as it came (head and body).
    std::string request() {
        std::lock_guard lock(mutex_);
        return request_;
    }

private:
    void serve() {
        while (true) {
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            connections_.emplace_back([this, fd] {
                Connection connection{fd, readRequest(fd), *this};
                {
                    std::lock_guard lock(mutex_);
                    request_ = connection.request;
                }
                script_(connection);
                ::close(fd);
            });
        }
    }
    static std::string readRequest(int fd) {
        std::string bytes;
        char buffer[4096];
        while (true) {
            const auto end = bytes.find("\r\n\r\n");
            if (end != std::string::npos) {
                const auto at = bytes.find("Content-Length: ");
                const std::size_t length = at < end ? std::stoul(bytes.substr(at + 16)) : 0;
                if (bytes.size() >= end + 4 + length) return bytes;
            }
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return bytes;
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
    }

    Script script_;
    int listener_;
    std::string port_;
    std::mutex mutex_;
    std::string request_;
    std::vector<std::thread> connections_;
    std::thread thread_;
};

// A browser's connection to the web server.
class Browser {
public:
    explicit Browser(std::uint16_t port, int receiveBuffer = 0) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        timeval limit{20, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(port);
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) ADD_FAILURE() << "connect";
    }
    ~Browser() { close(); }
    void close() {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }

    void post(const std::string& body, const char* version = "HTTP/1.1", const std::string& more = "") {
        ASSERT_TRUE(sendAll(fd_, std::string("POST / ") + version + "\r\nHost: h\r\nCookie: token=t\r\n" + more +
                                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    }
    void send(const std::string& bytes) { ASSERT_TRUE(sendAll(fd_, bytes)); }
    // Whether anything (bytes or the close) arrives within `time`.
    bool hearsWithin(std::chrono::milliseconds time) {
        pollfd wanted{fd_, POLLIN, 0};
        return ::poll(&wanted, 1, static_cast<int>(time.count())) == 1;
    }

    struct Received {
        std::string bytes;
        bool reset = false;  // the connection broke off rather than closed
    };
    // Everything up to the server's close (or `until` in what came).
    Received receive(std::string_view until = {}) {
        Received got;
        char buffer[65536];
        while (until.empty() || got.bytes.find(until) == std::string::npos) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n < 0) got.reset = errno == ECONNRESET;
            if (n <= 0) break;
            got.bytes.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }

private:
    int fd_;
};

struct Answer {
    std::string head;
    std::string body;
    bool chunked = false;
    bool complete = false;  // the body's framing ended where it should
};

// The browser's view of an answer: its head and its body, de-chunked.
Answer parse(const std::string& bytes, bool closed) {
    Answer answer;
    const auto end = bytes.find("\r\n\r\n");
    if (end == std::string::npos) return answer;
    answer.head = bytes.substr(0, end + 2);
    std::string_view rest = std::string_view(bytes).substr(end + 4);
    answer.chunked = answer.head.find("Transfer-Encoding: chunked\r\n") != std::string::npos;
    if (const auto at = answer.head.find("Content-Length: "); at != std::string::npos) {
        const std::size_t length = std::stoul(answer.head.substr(at + 16));
        answer.body = std::string(rest.substr(0, length));
        answer.complete = rest.size() >= length;
    } else if (!answer.chunked) {
        answer.body = std::string(rest);
        answer.complete = closed;
    } else {
        while (true) {
            const auto line = rest.find("\r\n");
            if (line == std::string_view::npos) break;
            const std::size_t size = std::stoul(std::string(rest.substr(0, line)), nullptr, 16);
            if (rest.size() < line + 2 + size + 2) break;
            if (size == 0) {
                answer.complete = rest.substr(line, 4) == "\r\n\r\n";
                break;
            }
            answer.body.append(rest.substr(line + 2, size));
            rest.remove_prefix(line + 2 + size + 2);
        }
    }
    return answer;
}

std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(generator());
    return bytes;
}

constexpr std::string_view jsonHead =
    "HTTP/1.0 200 OK\r\nServer: Quorral\r\nContent-type: application/json\r\nAccess-Control-Allow-Origin: *\r\n\r\n";
constexpr std::string_view fileHead =
    "HTTP/1.0 200 OK\r\nServer: Quorral\r\nContent-Type: text/plain\r\n"
    "Content-Disposition: attachment; filename=\"BIG.KVL\"\r\nCache-Control: no-cache\r\nConnection: close\r\n"
    "Access-Control-Allow-Origin: *\r\n\r\n";

// The web server with the forward on "/" and a page of its own elsewhere.
struct ForwardingServer {
    explicit ForwardingServer(ForwardTarget target, WebServer::Options options = {})
        : server([target](const WebRequest& request) {
              if (request.path != "/") return WebReply::html("page");
              return forwardToApi(request, target, 0ms);
          }) {
        port = server.start(0, options);
    }
    WebServer server;
    std::uint16_t port = 0;
};

ForwardTarget targetOf(const FakeApi& api) {
    ForwardTarget target;
    target.port = api.port();
    return target;
}

TEST(ApiForward, TheBrowserGetsTheApisReplyByteForByteWholeOrAsItComes) {
    const std::string json = R"({"Request": "getVersion", "Status": "ok"})";
    const std::string file = randomBytes(3 * 1024 * 1024 + 17, 1);
    const std::string slow = randomBytes(1000, 2);
    struct Case {
        const char* name;
        const char* version;
        std::string_view head;
        const std::string& body;
        bool pause;  // the last part comes later than a reply made at once
        bool chunked;
        bool withLength;
    };
    const std::vector<Case> cases{
        {"a reply within the window, HTTP/1.1", "HTTP/1.1", jsonHead, json, false, false, true},
        {"a reply within the window, HTTP/1.0", "HTTP/1.0", jsonHead, json, false, false, true},
        {"a file beyond the window, HTTP/1.1", "HTTP/1.1", fileHead, file, false, true, false},
        {"a file beyond the window, HTTP/1.0", "HTTP/1.0", fileHead, file, false, false, false},
        {"a small file that comes slowly", "HTTP/1.1", fileHead, slow, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeApi api([&c](FakeApi::Connection& connection) {
            connection.send(c.head);
            const std::size_t half = c.body.size() / 2;
            for (std::size_t at = 0; at < half; at += 128 * 1024) {
                connection.send(std::string_view(c.body).substr(at, std::min<std::size_t>(128 * 1024, half - at)));
            }
            if (c.pause) std::this_thread::sleep_for(600ms);
            connection.send(std::string_view(c.body).substr(half));
        });
        ForwardingServer forwarding(targetOf(api));
        Browser browser(forwarding.port);
        browser.post(R"({"Request": "downloadFile"})", c.version, "X-Real-IP: 192.168.5.20\r\n");
        // HTTP/1.1 keeps the connection: a second request follows on it.
        const bool keptAlive = std::string_view(c.version) == "HTTP/1.1";
        if (keptAlive) browser.send("GET /page HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
        const auto got = browser.receive();
        EXPECT_FALSE(got.reset);
        const auto second = keptAlive ? got.bytes.rfind("HTTP/1.1 200 OK\r\n") : std::string::npos;
        ASSERT_TRUE(!keptAlive || (second != std::string::npos && second > 0)) << got.bytes.substr(0, 300);
        const auto answer = parse(got.bytes.substr(0, second), !keptAlive);
        EXPECT_TRUE(answer.complete) << answer.head;
        EXPECT_EQ(answer.body.size(), c.body.size());
        EXPECT_TRUE(answer.body == c.body);
        if (keptAlive) {
            EXPECT_TRUE(got.bytes.ends_with("page"));
        }

        // The status and the API's headers in their order, but its own
        // framing: the length when the reply was had whole, else chunks or
        // the end of the connection.
        std::string expected = std::string(c.version) + " 200 OK\r\n" +
                               std::string(c.head.substr(c.head.find("\r\n") + 2));
        expected.erase(expected.size() - 2);
        if (const auto at = expected.find("Connection: close\r\n"); at != std::string::npos) expected.erase(at, 19);
        if (c.withLength) expected += "Content-Length: " + std::to_string(c.body.size()) + "\r\n";
        if (c.chunked) expected += "Transfer-Encoding: chunked\r\n";
        EXPECT_EQ(answer.head, expected);

        // The forward names the browser and proves it, and passes the
        // browser's own headers on but the address ones.
        const auto request = api.request();
        EXPECT_NE(request.find("X-Real-IP: 127.0.0.1\r\n"), std::string::npos) << request;
        EXPECT_NE(request.find("X-Forwarded-For: 127.0.0.1\r\n"), std::string::npos);
        EXPECT_NE(request.find("X-Quorral-Forward: "), std::string::npos);
        EXPECT_NE(request.find("Cookie: token=t\r\n"), std::string::npos);
        EXPECT_EQ(request.find("192.168.5.20"), std::string::npos);
        EXPECT_TRUE(request.ends_with("\r\n\r\n{\"Request\": \"downloadFile\"}"));
    }
}

TEST(ApiForward, AReplyThatBreaksOffMidwayNeverLooksWhole) {
    const std::string file = randomBytes(2 * 1024 * 1024, 3);
    for (const char* version : {"HTTP/1.1", "HTTP/1.0"}) {
        SCOPED_TRACE(version);
        test::CapturedLog log;
        FakeApi api([&file](FakeApi::Connection& connection) {
            connection.send(fileHead);
            connection.send(file);
            // Once the browser has had a part: a failure before it has
            // anything is answered 500.
            std::this_thread::sleep_for(500ms);
            connection.reset();
        });
        ForwardingServer forwarding(targetOf(api));
        Browser browser(forwarding.port);
        browser.post("{}", version);
        const auto got = browser.receive();
        const auto answer = parse(got.bytes, !got.reset);
        EXPECT_TRUE(answer.head.starts_with(std::string(version) + " 200 OK\r\n")) << answer.head;
        EXPECT_FALSE(answer.complete);
        EXPECT_TRUE(got.reset);
        EXPECT_TRUE(log.contains("ERROR - Failed to forward POST request: "));
    }
}

// The API would send a file of 64 MiB to a browser that reads none of it.
TEST(ApiForward, ABrowserThatReadsNothingStopsTheReadingAndItsEndClosesTheApisConnection) {
    const std::string block = randomBytes(128 * 1024, 4);
    struct Case {
        const char* name;
        bool browserCloses;  // else it stays and the write time ends it
    };
    for (const Case c : {Case{"the browser goes", true}, Case{"the browser takes nothing in time", false}}) {
        SCOPED_TRACE(c.name);
        FakeApi api([&block](FakeApi::Connection& connection) {
            const int small = 64 * 1024;
            ::setsockopt(connection.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
            if (!connection.send(fileHead)) return;
            for (int i = 0; i < 512 && connection.send(block); ++i) {
            }
        });
        auto target = targetOf(api);
        target.browserWriteTime = c.browserCloses ? 60s : 5s;
        ForwardingServer forwarding(target);
        Browser browser(forwarding.port, 4096);
        browser.post("{}");

        // The API gets out its window's worth and what the sockets hold,
        // far less than the file, and then nothing more.
        std::size_t seen = 0;
        auto still = Clock::now();
        const auto deadline = Clock::now() + 10s;
        while (Clock::now() < deadline && Clock::now() - still < 500ms) {
            std::this_thread::sleep_for(50ms);
            if (const std::size_t now = api.sent; now != seen) {
                seen = now;
                still = Clock::now();
            }
        }
        EXPECT_GT(seen, 1u << 20);
        EXPECT_LT(seen, 16u << 20);
        if (c.browserCloses) {
            EXPECT_FALSE(api.forwardGone);
        }
        // Other requests are answered meanwhile.
        Browser other(forwarding.port);
        other.send("GET /page HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
        EXPECT_TRUE(other.receive().bytes.ends_with("page"));

        if (c.browserCloses) browser.close();
        // The forward ends and closes the API's connection: the API's writes fail.
        const auto ends = Clock::now() + 15s;
        while (Clock::now() < ends && !api.forwardGone) std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(api.forwardGone);
        if (!c.browserCloses) {
            const auto got = browser.receive();
            EXPECT_FALSE(parse(got.bytes, !got.reset).complete);
        }
    }
}

// Each forward that streams holds its window of the reply budget: with room
// for two, a third waits with its head until one of them is done.
TEST(ApiForward, StreamingForwardsTakeTheirWindowOfTheReplyBudget) {
    const std::string block = randomBytes(128 * 1024, 5);
    FakeApi api([&block](FakeApi::Connection& connection) {
        connection.send(fileHead);
        for (int i = 0; i < 64 && connection.send(block); ++i) {
        }
    });
    WebServer::Options options;
    options.replyBudgetBytes = 2u << 20;
    ForwardingServer forwarding(targetOf(api), options);
    std::vector<std::unique_ptr<Browser>> holders;
    for (int i = 0; i < 2; ++i) {
        holders.push_back(std::make_unique<Browser>(forwarding.port, 4096));
        holders.back()->post("{}");
        EXPECT_TRUE(holders.back()->receive("\r\n\r\n").bytes.starts_with("HTTP/1.1 200 OK\r\n"));
    }
    Browser third(forwarding.port);
    third.post("{}", "HTTP/1.0");
    EXPECT_FALSE(third.hearsWithin(500ms));
    holders.front()->close();
    const auto got = third.receive();
    const auto answer = parse(got.bytes, !got.reset);
    EXPECT_TRUE(answer.complete);
    EXPECT_EQ(answer.body.size(), 64u * block.size());
}

}  // namespace
}  // namespace quorral
