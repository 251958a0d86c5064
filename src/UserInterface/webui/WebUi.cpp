/*
 * Routes the web UI's requests to pages, static files, the log download and the API forward. run()
 * picks scheme and port, then hands a WebServer two callbacks: loopReply() for what the event loop
 * can answer at once, and handle() for the rest. Both end in the same routing, so a path gets the
 * same answer on either kind of thread. The main and files pages first pass the
 * manager_initialized gate, then an access decision made from the token, the settings and the
 * client's address, and fall back to the loading or login page. The port, version and serials
 * those pages show are set in run() before the server starts.
 */
#include "UserInterface/webui/WebUi.h"

#include "Device/Device.h"
#include "Device/DeviceCommunication.h"
#include "dispatch/TokenManager.h"
#include "UserInterface/serverTls.h"
#include "UserInterface/webui/apiForward.h"
#include "UserInterface/webui/logBundle.h"
#include "UserInterface/webui/pageAccess.h"
#include "UserInterface/webui/publicAddress.h"
#include "addressBroadcaster/AddressBroadcaster.h"
#include "config.h"
#include "constants.h"
#include "helpers.h"
#include "loadBuildParams.h"
#include "common/localRoute.h"
#include "logger.h"
#include "manager/Manager.h"
#include "common/truthy.h"

#include <boost/beast/http/field.hpp>

#include <iostream>

namespace quorral {

namespace http = boost::beast::http;
namespace fs = std::filesystem;

namespace {

// Pages run only the gateway's own scripts and styles and talk only to the
// gateway (its API through "/", its WebSocket port).
constexpr const char* contentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
    "connect-src 'self' ws: wss:; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// page() puts these headers on every template it renders. no-store matters because the same URL
// gives a loading, login or real page depending on state and token, so a kept copy could show the
// wrong one.
void secureHtml(WebReply& reply) {
    reply.headers.set("Content-Security-Policy", contentSecurityPolicy);
    reply.headers.set("X-Content-Type-Options", "nosniff");
    reply.headers.set("X-Frame-Options", "DENY");
    reply.headers.set("Referrer-Policy", "no-referrer");
    reply.headers.set(http::field::cache_control, "no-store");
}

bool isGetLike(http::verb method) { return method == http::verb::get || method == http::verb::head; }

// HTTP requires a 405 to name the methods the path does take, hence the allow argument.
WebReply notAllowed(const char* allow) {
    WebReply reply = WebReply::error(405);
    reply.headers.set(http::field::allow, allow);
    return reply;
}

// Gives JSON null while there is no manager or it has no WebSocket port. It is asked again for
// each rendered page, so a port that appears later is picked up.
Json websocketPortValue() {
    const Manager* manager = Manager::current();
    if (manager == nullptr || !manager->wsPort) return nullptr;
    return *manager->wsPort;
}

}  // namespace

// The parameter is moved from first, so the other initializers read options_. Members are
// initialized in declaration order, so options_ must stay declared before renderer_ and
// staticFiles_.
WebUi::WebUi(Options options)
    : options_(std::move(options)),
      renderer_(options_.assetsFolder / "templates"),
      staticFiles_(options_.assetsFolder / "static") {}

WebUi::~WebUi() { stop(); }

std::string WebUi::run(const std::string& p, const std::string& appversion) {
    serial_ = options_.gatewaySerial.empty() || options_.gatewaySerial == "UNKNOWN" ? "UNKNOWN"
                                                                                    : options_.gatewaySerial;
    // Made from the serial as configured, not from serial_, where an empty one has already become
    // "UNKNOWN".
    announcedSerial_ = AddressBroadcaster::announced_serial(options_.gatewaySerial);
    // The API's port, which handle() forwards posts to and the pages show; the UI's own port is
    // uiPort below.
    port_ = p;
    version_ = appversion;
    std::cout << "UI start" << std::endl;

    const bool tls = fs::exists(options_.certificateFolder / "cert.pem") &&
                     fs::exists(options_.certificateFolder / "key.pem");
    const int standardPort = tls ? options_.httpsPort : options_.httpPort;
    std::string address = std::string(tls ? "https://" : "http://") +
                          (serial_ != "UNKNOWN" ? options_.boxHostName : "localhost");
    const int uiPort = get_available_port(standardPort);
    if (uiPort != standardPort) address += ":" + std::to_string(uiPort);
    const std::string announce =
        std::string(tls ? "Starting UI with SSL on port: " : "Starting UI without SSL on port: ") +
        std::to_string(uiPort);
    std::cout << announce << std::endl;
    logger().info(announce);

    // Both callbacks hold this, so the object must outlive the serving; the destructor stops the
    // server for that reason.
    server_ = std::make_unique<WebServer>([this](const WebRequest& request) { return handle(request); },
                                          [this](const WebRequest& request) { return loopReply(request); });
    WebServer::Options serverOptions;
    if (tls) serverOptions.certificateFolder = options_.certificateFolder;
    try {
        server_->start(static_cast<std::uint16_t>(uiPort), serverOptions);
    } catch (const std::exception& e) {
        // The program runs on without a web UI.
        logger().error("Error starting the web UI:", e.what());
        // With server_ empty, stop() has nothing to do.
        server_.reset();
    }
    return address;
}

// Switches the main and files pages from the loading page to their content, and ready() from 500
// to 200.
void WebUi::set_manager_initialized() {
    logger().info("Setting manager initialized");
    manager_initialized = true;
}

std::string WebUi::get_local_address() { return routeSourceAddress(publicAddressProbe()).value_or("127.0.0.1"); }

void WebUi::stop() {
    if (server_) server_->stop();
}

// The path is checked before the method: a POST to an unknown path gets 404, a POST to /files gets
// 405. Only "/" takes POST, which goes to the API.
WebReply WebUi::handle(const WebRequest& request) {
    const auto& path = request.path;
    const auto method = request.method;
    if (path == "/") {
        if (method == http::verb::post) {
            ForwardTarget target;
            target.port = port_;
            if (hasServerCertificate(options_.certificateFolder)) target.certificateFolder = options_.certificateFolder;
            return forwardToApi(request, target);
        }
        return isGetLike(method) ? index(request) : notAllowed("GET, HEAD, POST");
    }
    const bool getRoute = path == "/download-logs" || path == "/api" || path == "/api/" || path == "/files" ||
                          path == "/favicon.png" || path == "/ready" || path.starts_with("/static/");
    if (!getRoute) return WebReply::error(404);
    if (!isGetLike(method)) return notAllowed("GET, HEAD");
    if (path == "/download-logs") return download_zip(request);
    if (path == "/api" || path == "/api/") return api_page();
    if (path == "/files") return files_page(request);
    if (path == "/ready") return ready();
    // Only /favicon.png and /static/ paths with GET or HEAD get here, and for those staticReply()
    // always has a value. A path added to getRoute needs its own branch above, or this
    // dereferences an empty optional.
    return *staticReply(request);
}

std::optional<WebReply> WebUi::staticReply(const WebRequest& request) {
    const auto& path = request.path;
    if (!isGetLike(request.method) || (path != "/favicon.png" && !path.starts_with("/static/"))) return std::nullopt;
    if (path == "/favicon.png") return staticFiles_.reply("favicon.png");
    // "/static/css/a.css" is looked up as "css/a.css".
    return staticFiles_.reply(std::string_view(path).substr(std::string_view("/static/").size()));
}

// An empty result passes the request to a serving thread. That covers forwarded posts, the log
// download, and unknown paths.
std::optional<WebReply> WebUi::loopReply(const WebRequest& request) {
    if (auto reply = staticReply(request)) return reply;
    if (!isGetLike(request.method)) return std::nullopt;
    const auto& path = request.path;
    // The main page waits for the public address service when one is set:
    // a serving thread renders it then.
    const bool waitsForNothing = path == "/files" || path == "/api" || path == "/api/" || path == "/ready" ||
                                 (path == "/" && publicIpService().empty());
    if (!waitsForNothing) return std::nullopt;
    return handle(request);
}

WebReply WebUi::page(const std::string& name, const Json& variables, const Json& shown) {
    WebReply reply = WebReply::html(renderer_.render(name, variables, shown));
    secureHtml(reply);
    return reply;
}

PageAccess WebUi::pageAccess(const WebRequest& request) {
    logger().info("request.remote_addr", request.peer);
    PageAccess access;
    access.alwaysToken = buildParams().alwaysToken;
    access.tokenValid = TokenManager::instance().validate_token(request.cookie("token"));
    access.disabledExternalLogin = truthy(config().get("disabledExternalLogin", false));
    return access;
}

WebReply WebUi::loginPage(const PageAccess& access) {
    return page("login.html", {{"port", port_}, {"version", version_}, {"nowifi", access.alwaysToken}});
}

// Wraps only pages the client was admitted to; the login page goes out without it. The browser
// then drops a token that no longer validates.
WebReply WebUi::clearingAnInvalidToken(WebReply reply, const PageAccess& access) {
    if (!access.tokenValid) {
        logger().info("removing invalid token");
        reply.headers.set(http::field::set_cookie, std::string(clearedTokenCookie));
    }
    return reply;
}

WebReply WebUi::index(const WebRequest& request) {
    if (!manager_initialized) return page("loading.html", {{"version", version_}});
    const PageAccess access = pageAccess(request);
    const std::string localAddress = get_local_address();
    const auto choice = mainPageChoice(clientTypeOf(request.peer, localAddress), access);
    // Returning here keeps the public address lookup, which may wait, and the configuration data
    // below for clients that may see the main page.
    if (!choice.showMain) return loginPage(access);
    const auto publicIp = lookupPublicAddress(publicIpService(), publicIpTimeout());
    Json variables = {
        {"public_ip", orNull(publicIp)},
        {"port", port_},
        {"request_ip", localAddress},
        {"version", version_},
        {"config", config().configData()},
        {"client_type", choice.clientType},
        {"nowifi", access.alwaysToken},
        {"serial", serial_},
        {"websocketPort", websocketPortValue()},
    };
    return clearingAnInvalidToken(page("index.html", variables, {{"announcedSerial", announcedSerial_}}), access);
}

// Has the same gates as index() but looks up no public address, so loopReply() may run it on the
// event loop.
WebReply WebUi::files_page(const WebRequest& request) {
    if (!manager_initialized) return page("loading.html", {{"version", version_}});
    const PageAccess access = pageAccess(request);
    if (!filesPageAllowed(clientTypeOf(request.peer, get_local_address()), access)) return loginPage(access);
    return clearingAnInvalidToken(
        page("files.html", {{"port", port_}, {"version", version_}, {"websocketPort", websocketPortValue()}}), access);
}

// The page lists the commands of this build: the Wi-Fi commands only where
// not every client needs a token.
WebReply WebUi::api_page() {
    return page("api/index.html", {{"version", version_}, {"nowifi", buildParams().alwaysToken}});
}

WebReply WebUi::ready() const {
    return manager_initialized ? WebReply::html("Quorral is ready", 200) : WebReply::html("Quorral is not ready", 500);
}

WebReply WebUi::download_zip(const WebRequest& request) {
    LogBundleInputs inputs;
    inputs.dataFolder = constants().basePath;
    // Without a manager nobody can check the token, so the download is refused.
    inputs.permission = [](const std::string& client, const std::string& token) -> std::pair<bool, std::string> {
        Manager* manager = Manager::current();
        if (manager == nullptr) return {false, "Invalid or missing token"};
        return manager->validate_log_download(client, token);
    };
    inputs.instruments = [] {
        std::vector<SetupSource> sources;
        for (const auto& device : devices_manager().kvDevices()) {
            // The device is captured by copy because the loop's reference ends with each pass,
            // while the setup is fetched only when this function is called.
            sources.push_back({device->type(), device->serial(), [device]() -> std::optional<std::string> {
                                   return device->connection()->downloadSetup();
                               }});
        }
        return sources;
    };
    inputs.systemInfo.localAddress = [] { return get_local_address(); };
    return downloadLogBundle(request, inputs);
}

// The options are read once, on the first call, so constants() must hold its final values by then.
WebUi& webui() {
    static WebUi instance([] {
        WebUi::Options options;
        options.assetsFolder = getAssetsPath();
        options.gatewaySerial = constants().GX580Serial;
        const auto& installation = constants().installation;
        // An empty name keeps the built-in one.
        if (const auto it = installation.find("gatewayHostName");
            it != installation.end() && it->is_string() && !it->get<std::string>().empty()) {
            options.boxHostName = it->get<std::string>();
        }
        return options;
    }());
    return instance;
}

}  // namespace quorral
