#pragma once
// The web UI: the program's own web server for browsers, with its fixed
// route table (pages, the forward of API posts, the log bundle, the API
// description page, the page icon, the readiness probe and the static
// files). Start-up calls run() when the setting "activeUI" is on, and
// set_manager_initialized() at its very end.
#include "UserInterface/webui/PageRenderer.h"
#include "UserInterface/webui/keptFiles.h"
#include "UserInterface/webui/pageAccess.h"
#include "UserInterface/webui/WebMessage.h"
#include "UserInterface/webui/WebServer.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorral {

class WebUi {
public:
    struct Options {
        std::filesystem::path assetsFolder;  // holds "templates" and "static"
        std::filesystem::path certificateFolder = "certificates";
        // The host in the address on the gateway box.
        std::string boxHostName = "gx580.local";
        std::string gatewaySerial;  // empty: not on the gateway box
        int httpPort = 80;
        int httpsPort = 443;
    };

    explicit WebUi(Options options);
    ~WebUi();
    WebUi(const WebUi&) = delete;
    WebUi& operator=(const WebUi&) = delete;

    // Stores the API port and version, starts the server (HTTPS when both
    // certificate files exist, else HTTP, on the first free port) and returns
    // the UI address. A failure to start the server itself is logged; the
    // address stays. Throws "No available ports found".
    std::string run(const std::string& p, const std::string& appversion);
    void set_manager_initialized();
    // The machine's own address (the route towards the installation's probe
    // address), "127.0.0.1" without one.
    static std::string get_local_address();

    // Serves one request (the route table).
    WebReply handle(const WebRequest& request);
    // The answer to a GET or HEAD of a static file; none for any other
    // request.
    std::optional<WebReply> staticReply(const WebRequest& request);
    // What the server answers on its event loop: static files and the pages
    // that wait for nothing outside the program; none for the rest, which go
    // to the serving threads.
    std::optional<WebReply> loopReply(const WebRequest& request);

    // Stops the server (tests and the program's end).
    void stop();

    bool initialized() const { return manager_initialized.load(); }
    const std::string& serial() const { return serial_; }

private:
    // What the browser's login cookie and the settings allow; logs the
    // browser's address, as every gated page does.
    static PageAccess pageAccess(const WebRequest& request);
    WebReply loginPage(const PageAccess& access);
    // The page, with the login cookie cleared when it holds no valid token.
    static WebReply clearingAnInvalidToken(WebReply reply, const PageAccess& access);
    WebReply index(const WebRequest& request);
    WebReply files_page(const WebRequest& request);
    WebReply api_page();
    WebReply ready() const;
    WebReply download_zip(const WebRequest& request);
    WebReply page(const std::string& name, const Json& variables, const Json& shown = Json::object());

    Options options_;
    PageRenderer renderer_;
    KeptFiles staticFiles_;
    std::atomic<bool> manager_initialized{false};
    std::string port_;
    std::string version_;
    std::string serial_ = "UNKNOWN";
    // What the address announcement names the gateway by (the status page
    // shows it): the box's serial, else the hardware address.
    std::string announcedSerial_;
    std::unique_ptr<WebServer> server_;
};

// The process-wide web UI (its routes exist from the first use on).
WebUi& webui();

}  // namespace quorral
