/*
 * Hands requests straight to WebUi::handle() and forwardToApi(), with no server in between, and
 * checks the status, body and headers of the replies. A new WebUi is not ready: before
 * set_manager_initialized() is called, /ready gives 500 and the pages show the loading text, so
 * the place of that call among the requests matters. The forwarding tests check which headers are
 * passed on and what the client is told when the API cannot be reached.
 */
#include "UserInterface/webui/WebUi.h"
#include "UserInterface/webui/apiForward.h"

#include "helpers.h"
#include "testSupport.h"

#include <gtest/gtest.h>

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

// The assets come from the source tree, so the tests run on the real templates and style sheets
// and need no copy of them.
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
    const auto css = ui.handle(get("/static/css/app.css"));
    // Static files travel as shared bytes and not in body. The test stops here if there are none,
    // since the next line dereferences the pointer.
    ASSERT_TRUE(css.shared);
    EXPECT_EQ(*css.shared, test::readFile(std::filesystem::path(QUORRAL_SOURCE_ASSETS) / "static/css/app.css"));
    EXPECT_EQ(ui.handle(get("/ready", http::verb::head)).status, 200u);
    // The template exists in the assets folder, so both this 404 and the next mean refused, not
    // missing: once by climbing out of static, once by its own path.
    EXPECT_EQ(ui.handle(get("/static/../templates/index.html")).status, 404u);
    EXPECT_EQ(ui.handle(get("/templates/index.html")).status, 404u);
    EXPECT_EQ(ui.handle(get("/nowhere")).status, 404u);
    const auto put = ui.handle(get("/", http::verb::put));
    EXPECT_EQ(put.status, 405u);
    EXPECT_EQ(put.headers["Allow"], "GET, HEAD, POST");
    // The methods allowed depend on the path: / lists POST in its Allow header, while /ready
    // refuses it.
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
    for (const char* dropped : {"X-Real-IP", "x-real-ip", "X-FORWARDED-FOR", "x-quorral-forward", "Content-Length",
                                "transfer-encoding", "Connection", "Expect"}) {
        EXPECT_FALSE(forwardedHeader(dropped)) << dropped;
    }
    // Names are compared whole and without regard to case: X-Real-IPv6 is kept although it begins
    // with the dropped X-Real-IP.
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
    // The text after the colon is left out of the check, since it is the error's own wording.
    EXPECT_TRUE(log.contains("ERROR - Failed to forward POST request: "));

    // With TLS and a certificate that cannot be read: no plain fallback.
    test::TempDir folder;
    folder.write("cert.pem", "not a certificate");
    target.certificateFolder = folder.path();
    EXPECT_EQ(forwardToApi(request, target, std::chrono::milliseconds(0)).status, 500u);
    // A certificate that cannot be read gives an empty pin here and not an exception.
    EXPECT_EQ(publicKeyPin(folder / "cert.pem"), "");
}

}  // namespace
}  // namespace quorral
