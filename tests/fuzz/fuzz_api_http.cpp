// The API server's reading of a request's head and body, and the command
// in the body, over a real connection: one input is the bytes one client
// sends before it ends its side.
#include "CallbackManager.h"
#include "UserInterface/ClientCommunication.h"
#include "dispatch/InterpretInterface.h"
#include "manager/actionTable.h"
#include "dispatch/passwordHelper.h"
#include "fuzzSupport.h"
#include "helpers.h"

#include <cstdint>
#include <memory>

namespace {

struct Api {
    Api() {
        quorral::ClientCommunication::Options options;
        options.address = "127.0.0.1";
        options.certificateFolder = quorral::fuzz::scratchFolder() / "no-certificates";
        options.requestTimeout = std::chrono::milliseconds(1000);
        options.maxBodyBytes = 1 << 20;
        port = server.start(0, options);
    }
    ~Api() { server.stop(); }

    quorral::EventManager events;
    quorral::InterpretInterface dispatcher{events, quorral::actionTable(nullptr, [] {
                                               return std::make_shared<quorral::PasswordHelper>(
                                                   quorral::fuzz::scratchFolder() / "password", "Fuzz-password-1");
                                           })};
    quorral::ClientCommunication server{0, dispatcher};
    std::uint16_t port = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quorral::fuzz::startServer<Api>();
    return 0;
}

extern "C" void QuorralFuzzStop() { quorral::fuzz::runningServer<Api>().reset(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    quorral::fuzz::exchangeBytes(quorral::fuzz::runningServer<Api>()->port, bytes);
    return 0;
}
