/*
 * Drives WebServer over real loopback sockets, with requests written as raw bytes and answers
 * compared as raw text. Each test starts a server on port 0, uses the port that start returns, and
 * connects from chosen loopback addresses so that the server sees different peers. Options shrink
 * the limits to sizes and times a test can reach. Where a test needs the server in a certain
 * state, it sends first and then pauses or polls before it goes on. The exchange helper reads up
 * to the server's close, so it suits only requests that lead to one.
 */
#include "UserInterface/webui/WebServer.h"

#include "UserInterface/webui/keptFiles.h"
#include "testSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quorral {
namespace {

using namespace std::chrono_literals;

// A connection to the server on 127.0.0.1, from a loopback address of its own.
class Client {
public:
    explicit Client(std::uint16_t port, const char* source = "127.0.0.1") : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &local.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) ADD_FAILURE() << "bind " << source;
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(port);
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A server that never closes makes recv fail after 20 seconds, so a test goes on with what
        // it has instead of hanging.
        timeval limit{20, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) ADD_FAILURE() << "connect";
    }
    ~Client() { ::close(fd_); }
    // The descriptor has one owner; a copy would close it a second time.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a signal that
    // would kill the test program. A failed ASSERT leaves only this method, and the calling test
    // goes on.
    void send(const std::string& bytes) {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // Everything up to the server's close.
    std::string receiveAll() {
        std::string out;
        char buffer[65536];
        // Both the close (0) and an error or timeout (-1) end the loop, so an empty result says
        // only that no bytes came.
        for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
        return out;
    }
    // Whether anything (bytes or the close) arrives within `time`.
    bool hearsWithin(std::chrono::milliseconds time) {
        pollfd wanted{fd_, POLLIN, 0};
        // poll takes nothing from the socket, so a later receiveAll still gets the whole answer.
        return ::poll(&wanted, 1, static_cast<int>(time.count())) == 1;
    }

private:
    int fd_;
};

std::string exchange(std::uint16_t port, const std::string& text, const char* source = "127.0.0.1") {
    Client client(port, source);
    client.send(text);
    return client.receiveAll();
}

// Meant for a single answer: with two in the text, the second would count as part of the body.
// Without a complete head the result is empty.
std::string bodyOf(const std::string& answer) {
    const auto end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

constexpr const char* closingGet = "GET /fresh HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";

// The reply repeats what the server parsed, so a test can read path, peer and body from the
// answer. The 16 MiB of /big are there to outgrow the socket buffers.
WebServer::Handler echoHandler() {
    return [](const WebRequest& request) {
        if (request.path == "/big") return WebReply::html(std::string(16 * 1024 * 1024, 'b'));
        return WebReply::html("path " + request.path + " from " + request.peer + " body " + request.body);
    };
}

TEST(WebServer, ServesHeadKeepAliveAndBoundsTheBody) {
    WebServer server(echoHandler());
    WebServer::Options options;
    options.maxBodyBytes = 16;
    options.keepAliveTimeout = std::chrono::milliseconds(200);
    const auto port = server.start(0, options);

    // Both requests go out in one write: the first leaves the connection open, the second closes
    // it. The query of /a?x=1 must not show up in the path.
    const auto two = exchange(port, "GET /a?x=1 HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_NE(two.find("path /a from 127.0.0.1 body "), std::string::npos) << two;
    EXPECT_NE(two.find("path /b from 127.0.0.1"), std::string::npos) << two;

    const auto post = exchange(port, "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
    EXPECT_NE(post.find("path /p from 127.0.0.1 body hello"), std::string::npos) << post;

    const auto head = exchange(port, "HEAD /c HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_NE(head.find("Content-Length: 28"), std::string::npos) << head;
    EXPECT_EQ(head.find("path"), std::string::npos);

    // 17 bytes against a limit of 16. The handler's text always has "path" in it, so its absence
    // shows that the handler's reply was not sent.
    const auto big = exchange(port, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 17\r\n\r\n12345678901234567");
    EXPECT_TRUE(big.starts_with("HTTP/1.1 413 ")) << big;
    EXPECT_EQ(big.find("path"), std::string::npos) << big;
    EXPECT_TRUE(exchange(port, "NOT HTTP\r\n\r\n").starts_with("HTTP/1.1 400 "));

    // An idle kept-alive connection is closed after its wait.
    Client idle(port);
    idle.send("GET /d HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_NE(idle.receiveAll().find("path /d"), std::string::npos);
    server.stop();
}

TEST(WebServer, KeptBytesGoOutWithTheirLengthOnTheLoopAndFromServingThreads) {
    // 70003 bytes, more than one read of the client takes; the different tail would show a body
    // cut short.
    const auto bytes = std::make_shared<const std::string>(std::string(70000, 'k') + "end");
    auto kept = [bytes] {
        WebReply reply;
        reply.headers.set("Content-Type", "text/plain");
        reply.shared = bytes;
        return reply;
    };
    WebServer server([kept](const WebRequest&) { return kept(); },
                     [kept](const WebRequest& request) -> std::optional<WebReply> {
                         // No reply here passes the request on to the first handler, which is how
                         // /served is answered.
                         if (request.path != "/loop") return std::nullopt;
                         return kept();
                     });
    const auto port = server.start(0, WebServer::Options());
    const std::string length = "Content-Length: " + std::to_string(bytes->size()) + "\r\n";
    const auto two = exchange(port, "GET /loop HTTP/1.1\r\nHost: h\r\n\r\nGET /served HTTP/1.1\r\nHost: h\r\n"
                                    "Connection: close\r\n\r\n");
    // Searching from 1 skips the status line at 0 and finds the second answer's; the body's
    // letters cannot imitate it.
    const auto second = two.find("HTTP/1.1 200 ", 1);
    ASSERT_NE(second, std::string::npos) << two.substr(0, 200);
    for (const auto& answer : {two.substr(0, second), two.substr(second)}) {
        EXPECT_NE(answer.find(length), std::string::npos) << answer.substr(0, 200);
        EXPECT_EQ(bodyOf(answer), *bytes);
    }
    for (const char* path : {"/loop", "/served"}) {
        // Qualified because a std::string argument also brings in std::exchange by
        // argument-dependent lookup, and that overload would bind the temporary better.
        const auto head = quorral::exchange(port, std::string("HEAD ") + path + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
        EXPECT_NE(head.find(length), std::string::npos) << head;
        EXPECT_EQ(bodyOf(head), "");
    }
    server.stop();
}

// A kept file's head is made once per framing and written as it is from
// then on: byte for byte what the serializer writes for the same reply,
// on the loop and from a serving thread, and made afresh once the file changes.
TEST(WebServer, AKeptFilesReadyHeadIsTheSerializersForEachFramingAndFollowsTheFile) {
    test::TempDir root;
    root.write("static/a.js", "first");
    KeptFiles files(root / "static");
    // Cuts the route off the path, so /loop/a.js, /thread/a.js and /plain/a.js all ask for a.js. A
    // path outside the route gives no reply, and the caller tries the next one.
    auto kept = [&files](const WebRequest& request, std::string_view route) -> std::optional<WebReply> {
        if (!request.path.starts_with(route)) return std::nullopt;
        return files.reply(std::string_view(request.path).substr(route.size()));
    };
    WebServer server(
        [kept](const WebRequest& request) {
            if (auto reply = kept(request, "/thread/")) return std::move(*reply);
            // The same reply without its heads: written by the serializer.
            auto reply = std::move(*kept(request, "/plain/"));
            reply.heads.reset();
            return reply;
        },
        [kept](const WebRequest& request) { return kept(request, "/loop/"); });
    const auto port = server.start(0, WebServer::Options());

    // Requests one after another on one connection, in every framing.
    auto requests = [](const std::string& path) {
        // GET and HEAD alternate between HTTP/1.1 and kept-alive HTTP/1.0, and the plain GET
        // returns after a 1.0 request, so a head kept for one framing and used for another would
        // show. Only the last request closes, which lets exchange return.
        return "GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n" + "HEAD " + path + " HTTP/1.1\r\nHost: h\r\n\r\n" +
               "GET " + path + " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + "GET " + path +
               " HTTP/1.1\r\nHost: h\r\n\r\n" + "HEAD " + path + " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" +
               "GET " + path + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
    };
    const auto closing10 = [](const std::string& path) { return "GET " + path + " HTTP/1.0\r\n\r\n"; };
    for (const char* content : {"first", "changed, longer"}) {
        // The file is rewritten under the running server. The length goes from 5 to 15, so an old
        // head would not fit the new body.
        root.write("static/a.js", content);
        const auto expected = quorral::exchange(port, requests("/plain/a.js"));
        ASSERT_NE(expected.find("Content-Length: " + std::to_string(std::string_view(content).size()) + "\r\n"),
                  std::string::npos)
            << expected;
        ASSERT_TRUE(expected.ends_with(content)) << expected;
        for (const char* route : {"/loop/a.js", "/thread/a.js"}) {
            // The second round meets heads that the first has already had made.
            for (int round = 0; round < 2; ++round) {
                // Whole answers are compared, so even a header that differed from one request to
                // the next would fail here.
                EXPECT_EQ(quorral::exchange(port, requests(route)), expected) << route << " " << round;
                EXPECT_EQ(quorral::exchange(port, closing10(route)), quorral::exchange(port, closing10("/plain/a.js")))
                    << route;
            }
        }
        std::this_thread::sleep_for(10ms);
    }
    server.stop();
}

TEST(WebServer, SilentAndSlowClientsHoldNoServingThread) {
    WebServer server(echoHandler());
    WebServer::Options options;
    options.maxConnections = 1;
    // A head has less time than a body, so the two unfinished requests below end at different
    // deadlines.
    options.headerTimeout = 500ms;
    options.ioTimeout = 1500ms;
    const auto port = server.start(0, options);

    // Each client has its own address, which keeps the limit per address out of this test.
    Client silent(port, "127.0.0.2");
    Client halfHead(port, "127.0.0.3");
    halfHead.send("GET / HTTP/1.1\r\nHo");
    Client halfBody(port, "127.0.0.4");
    halfBody.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n{");
    // Reads nothing of an answer larger than the socket buffers take.
    Client slowReader(port, "127.0.0.5");
    slowReader.send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
    // Long enough for the server to take in all four clients, yet well under the 500 ms for a
    // head, so they are all still pending at the next request.
    std::this_thread::sleep_for(100ms);

    // With one serving thread, a fresh request is served meanwhile.
    EXPECT_NE(exchange(port, closingGet).find("path /fresh from 127.0.0.1"), std::string::npos);

    // The unfinished head is dropped at its deadline, the unfinished body at
    // its own, and neither gets an answer.
    EXPECT_EQ(halfHead.receiveAll(), "");
    EXPECT_EQ(halfBody.receiveAll(), "");
    EXPECT_NE(exchange(port, closingGet).find("path /fresh"), std::string::npos);
    server.stop();
}

TEST(WebServer, ConnectionsOfOneClientAddressAreBounded) {
    WebServer server(echoHandler());
    WebServer::Options options;
    options.maxConnectionsPerClient = 2;
    const auto port = server.start(0, options);

    // Held by pointer so that it can be closed midway, while `second` keeps its place to the end.
    auto first = std::make_unique<Client>(port, "127.0.0.2");
    // One byte leaves a head unfinished, so the connection stays open and keeps its place.
    first->send("G");
    Client second(port, "127.0.0.2");
    second.send("G");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(exchange(port, closingGet, "127.0.0.2"),
              "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    // Other clients are served all the same.
    EXPECT_NE(exchange(port, closingGet).find("path /fresh from 127.0.0.1"), std::string::npos);

    // A place given back is taken again.
    first.reset();
    // The server notices the close in its own time. Until then the address may still be refused,
    // hence the repeated tries.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    std::string answer;
    while (std::chrono::steady_clock::now() < deadline) {
        answer = exchange(port, closingGet, "127.0.0.2");
        if (answer.find("path /fresh") != std::string::npos) break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_NE(answer.find("path /fresh from 127.0.0.2"), std::string::npos) << answer;
    server.stop();
}

TEST(WebServer, AnswersWaitForRoomInTheReplyBudget) {
    WebServer server(echoHandler());
    WebServer::Options options;
    // Exactly the body of one /big answer, so a second one finds no room beside it.
    options.replyBudgetBytes = 16 * 1024 * 1024;
    const auto port = server.start(0, options);

    // The first answer takes the whole budget while its client reads nothing.
    Client holder(port, "127.0.0.2");
    holder.send("GET /big HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    // The first bytes show that this answer has taken its room before the waiter asks. They are
    // only polled for, so the rest stays stuck behind them.
    ASSERT_TRUE(holder.hearsWithin(5s));
    Client waiter(port, "127.0.0.3");
    waiter.send("GET /big HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_FALSE(waiter.hearsWithin(300ms));
    // Once the first client has its answer, the second gets its own whole.
    EXPECT_EQ(bodyOf(holder.receiveAll()).size(), 16u * 1024 * 1024);
    EXPECT_EQ(bodyOf(waiter.receiveAll()).size(), 16u * 1024 * 1024);
    server.stop();
}

// Bodies of unknown length, each taking the most a body may be, would fill
// the body budget with four connections of one address: it holds a quarter,
// and the bodies of other addresses are read at once.
TEST(WebServer, OneAddressHoldsAtMostItsPartOfTheBodyBudget) {
    WebServer server(echoHandler());
    WebServer::Options options;
    // The unfinished bodies must outlast the waits below, some 2.4 seconds at most; if they timed
    // out, they would give their room back.
    options.ioTimeout = 10s;
    const auto port = server.start(0, options);
    std::vector<std::unique_ptr<Client>> holders;
    for (int i = 0; i < 4; ++i) {
        holders.push_back(std::make_unique<Client>(port, "127.0.0.2"));
        // The head promises chunks and none follows, so the server cannot know the length and goes
        // on waiting.
        holders.back()->send("POST /hold HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n");
    }
    std::this_thread::sleep_for(100ms);
    const std::string post = "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
    Client sameAddress(port, "127.0.0.2");
    // Only 5 bytes, but its address has used up its part. It is sent before the other client's
    // request, so being answered later is not a matter of arrival.
    sameAddress.send(post);
    Client other(port, "127.0.0.3");
    other.send(post);
    ASSERT_TRUE(other.hearsWithin(2s));
    EXPECT_NE(other.receiveAll().find("path /p from 127.0.0.3 body hello"), std::string::npos);
    EXPECT_FALSE(sameAddress.hearsWithin(300ms));
    server.stop();
}

TEST(WebServer, StopEndsOpenConnectionsAtOnce) {
    WebServer server(echoHandler());
    const auto port = server.start(0, WebServer::Options{});
    Client halfHead(port);
    halfHead.send("GET / HTTP/1.1\r\nHo");
    // Lets the server take in the partial head, so that stop meets a connection in the middle of a
    // request.
    std::this_thread::sleep_for(100ms);
    const auto before = std::chrono::steady_clock::now();
    server.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    // The connection is closed without an answer to the unfinished request.
    EXPECT_EQ(halfHead.receiveAll(), "");
}

}  // namespace
}  // namespace quorral
