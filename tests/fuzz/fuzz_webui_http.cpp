// The web UI server's reading of requests (head, body, trailers, several
// requests on one connection) over a real connection: one input is the
// bytes one client sends before it ends its side. Pages come from the UI's
// own routes; a POST is answered with its body, not forwarded.
#include "UserInterface/webui/WebServer.h"
#include "UserInterface/webui/WebUi.h"
#include "fuzzSupport.h"
#include "helpers.h"

#include <cstdint>
#include <memory>

namespace {

struct Ui {
    Ui() : ui(assets()), server([this](const quorral::WebRequest& request) {
              if (request.method == boost::beast::http::verb::post) {
                  return quorral::WebReply::text(request.body, 200);
              }
              return ui.handle(request);
          }) {
        quorral::WebServer::Options options;
        options.headerTimeout = std::chrono::milliseconds(1000);
        options.ioTimeout = std::chrono::milliseconds(1000);
        options.keepAliveTimeout = std::chrono::milliseconds(500);
        options.maxBodyBytes = 1 << 20;
        port = server.start(0, options);
    }
    ~Ui() { server.stop(); }

    static quorral::WebUi::Options assets() {
        quorral::WebUi::Options options;
        options.assetsFolder = quorral::getAssetsPath();
        options.certificateFolder = quorral::fuzz::scratchFolder() / "no-certificates";
        return options;
    }

    quorral::WebUi ui;
    quorral::WebServer server;
    std::uint16_t port = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quorral::fuzz::startServer<Ui>();
    return 0;
}

extern "C" void QuorralFuzzStop() { quorral::fuzz::runningServer<Ui>().reset(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    quorral::fuzz::exchangeBytes(quorral::fuzz::runningServer<Ui>()->port, bytes);
    return 0;
}
