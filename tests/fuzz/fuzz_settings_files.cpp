// The stored settings files as the store reads them at start: the settings
// document and the stored WebSocket channels and MQTT topics.
// Input: a byte choosing the file (settings, channels, topics), then its bytes.
#include "config.h"
#include "constants.h"
#include "fuzzSupport.h"
#include "helpers.h"

#include <cstdint>
#include <filesystem>
#include <fstream>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quorral::setLaunchPath("quorral-fuzz-test");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorral;
    namespace fs = std::filesystem;
    fuzz::quietLog();
    fuzz::Pieces input(data, size);
    static constexpr const char* names[] = {"config.json", "websocketConfig.json", "mqttConfig.json"};
    const char* name = names[input.choice(std::size(names))];
    const auto folder = fuzz::scratchFolder() / "settings";
    fs::remove_all(folder);
    fs::create_directories(folder);
    const std::string bytes = input.rest();
    std::ofstream(folder / name, std::ios::binary) << bytes;
    Config store(ConfigPaths{folder, folder / "websocketConfig.json", folder / "mqttConfig.json"},
                 constants().default_config, [] {});
    (void)store.configData().dump();
    (void)store.getWebsocket().dump();
    (void)store.getMqtt().dump();
    (void)store.get("echo");
    return 0;
}
