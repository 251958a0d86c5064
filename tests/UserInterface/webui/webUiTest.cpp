#include "UserInterface/webui/WebUi.h"
#include "UserInterface/webui/apiForward.h"

#include "helpers.h"
#include "testSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorral {
namespace {

namespace http = boost::beast::http;

WebRequest get(const std::string& path, http::verb method = http::verb::get) {
    WebRequest request;
    request.method = method;
    request.path = path;
    request.peer = "127.0.0.1";
    return request;
}

WebUi::Options sourceAssets() {
    WebUi::Options options;
    options.assetsFolder = QUORRAL_SOURCE_ASSETS;
    return options;
}

TEST(WebUi, RoutesReadinessAndErrors) {
    WebUi ui(sourceAssets());
    auto ready = ui.handle(get("/ready"));
    EXPECT_EQ(ready.status, 500u);
    EXPECT_EQ(ready.body, "Quorral is not ready");
    ui.set_manager_initialized();
    ready = ui.handle(get("/ready"));
    EXPECT_EQ(ready.status, 200u);
    EXPECT_EQ(ready.body, "Quorral is ready");
    EXPECT_EQ(ready.headers["Content-Type"], "text/html; charset=utf-8");

    const auto api = ui.handle(get("/api"));
    EXPECT_EQ(api.status, 200u);
    EXPECT_EQ(ui.handle(get("/api/")).body, api.body);
    EXPECT_NE(api.headers["Content-Security-Policy"].find("script-src 'self'"), std::string::npos);

    EXPECT_EQ(ui.handle(get("/favicon.png")).headers["Content-Type"], "image/png");
    EXPECT_TRUE(ui.handle(get("/static/css/app.css")).file);
    EXPECT_EQ(ui.handle(get("/ready", http::verb::head)).status, 200u);
    EXPECT_EQ(ui.handle(get("/static/../templates/index.html")).status, 404u);
    EXPECT_EQ(ui.handle(get("/templates/index.html")).status, 404u);
    EXPECT_EQ(ui.handle(get("/nowhere")).status, 404u);
    const auto put = ui.handle(get("/", http::verb::put));
    EXPECT_EQ(put.status, 405u);
    EXPECT_EQ(put.headers["Allow"], "GET, HEAD, POST");
    EXPECT_EQ(ui.handle(get("/ready", http::verb::post)).status, 405u);
}

TEST(WebUi, TheLoadingPageUntilStartUpHasFinished) {
    WebUi ui(sourceAssets());
    for (const char* path : {"/", "/files"}) {
        const auto page = ui.handle(get(path));
        EXPECT_EQ(page.status, 200u);
        EXPECT_NE(page.body.find("Quorral is starting"), std::string::npos) << path;
    }
}

TEST(ApiForward, AddressHeadersAreReplacedAndConnectionHeadersDropped) {
    for (const char* dropped : {"X-Real-IP", "x-real-ip", "X-FORWARDED-FOR", "Content-Length", "transfer-encoding",
                                "Connection", "Expect"}) {
        EXPECT_FALSE(forwardedHeader(dropped)) << dropped;
    }
    for (const char* kept : {"Host", "Cookie", "Content-Type", "User-Agent", "X-Real-IPv6"}) {
        EXPECT_TRUE(forwardedHeader(kept)) << kept;
    }
}

TEST(ApiForward, ATransportFailureAnswers500) {
    test::CapturedLog log;
    WebRequest request = get("/", http::verb::post);
    ForwardTarget target;
    target.port = "9";  // nothing listens
    const auto reply = forwardToApi(request, target, std::chrono::milliseconds(0));
    EXPECT_EQ(reply.status, 500u);
    EXPECT_EQ(reply.body, "Error forwarding request");
    EXPECT_TRUE(log.contains("ERROR - Failed to forward POST request: "));

    // With TLS and a certificate that cannot be read: no plain fallback.
    test::TempDir folder;
    folder.write("cert.pem", "not a certificate");
    target.certificateFolder = folder.path();
    EXPECT_EQ(forwardToApi(request, target, std::chrono::milliseconds(0)).status, 500u);
    EXPECT_EQ(publicKeyPin(folder / "cert.pem"), "");
}

// One raw HTTP/1.1 exchange with the server on 127.0.0.1.
std::string exchange(std::uint16_t port, const std::string& text) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        char buffer[4096];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return reply;
}

TEST(WebServer, ServesHeadKeepAliveAndBoundsTheBody) {
    WebServer server([](const WebRequest& request) {
        return WebReply::html("path " + request.path + " from " + request.peer + " body " + request.body);
    });
    WebServer::Options options;
    options.maxBodyBytes = 16;
    options.keepAliveTimeout = std::chrono::milliseconds(200);
    const auto port = server.start(0, options);

    const auto two = exchange(port, "GET /a?x=1 HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_NE(two.find("path /a from 127.0.0.1 body "), std::string::npos) << two;
    EXPECT_NE(two.find("path /b from 127.0.0.1"), std::string::npos) << two;

    const auto head = exchange(port, "HEAD /c HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_NE(head.find("Content-Length: 28"), std::string::npos) << head;
    EXPECT_EQ(head.find("path"), std::string::npos);

    const auto big = exchange(port, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 17\r\n\r\n12345678901234567");
    EXPECT_EQ(big.find("path"), std::string::npos) << big;
    server.stop();
}

}  // namespace
}  // namespace quorral
