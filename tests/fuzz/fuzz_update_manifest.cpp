// The update server's manifest as the update check reads it: the JSON, the
// version texts in it, and the answers made from it.
#include "fuzzSupport.h"
#include "updates/updateCheck.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorral;
    fuzz::quietLog();
    const std::string manifest(reinterpret_cast<const char*>(data), size);
    auto source = std::make_shared<UpdateSource>();
    source->baseUrl = "http://127.0.0.1:9";
    source->installedVersion = "1.4.2";
    source->fetch = [manifest](const std::string&, std::chrono::milliseconds) { return manifest; };
    source->clock = [] { return 1.7e9; };
    const updateCheck check(source, std::make_shared<ManifestCache>());
    try {
        (void)check.get().dump();
    } catch (const std::exception&) {
    }
    try {
        (void)check.isCritical();
    } catch (const std::exception&) {
    }
    try {
        (void)check.getChangelog().dump();
        (void)check.getVersion().dump();
        (void)check.getDate().dump();
        (void)check.getStatusMessage();
    } catch (const std::exception&) {
    }
    return 0;
}
