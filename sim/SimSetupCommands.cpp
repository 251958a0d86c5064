/*
 * Answers the commands that read, upload and load a setup, and finds the end of an upload head in
 * a byte buffer. An upload takes three steps: setupUploadHeadLength() finds the head,
 * setupUploadPayloadLength() says how many image bytes follow, and handleSetupCommand() gets both
 * parts in one command. An uploaded or loaded image becomes the active one that "#4,4;" sends.
 */
#include "SimSetupCommands.h"

#include "common/wholeNumber.h"

namespace quorral::sim {

namespace {

std::optional<Bytes> storedSetup(const SimState& state, const std::string& name) {
    if (state.model->setupFiles) {
        if (const auto file = state.files.find(state.setupFolder, name + ".KVT"); file && !file->folder) {
            const Bytes bytes = *state.files.read(file->address, 0, file->size);
            // Skips the 32-byte file header. A file with nothing behind it counts as absent, and
            // the stored image of that name is used.
            if (bytes.size() > 32) return bytes.substr(32);
        }
    }
    return state.setups.find(name);
}

}  // namespace

std::optional<std::size_t> setupUploadHeadLength(std::string_view buffer) {
    // Compares only as many bytes as have arrived, so "#" or "#9" is still a possible upload and
    // gives 0.
    if (buffer.substr(0, 3) != std::string_view("#9,").substr(0, std::min<std::size_t>(buffer.size(), 3))) {
        return std::nullopt;
    }
    int commas = 0;
    for (std::size_t i = 0; i < buffer.size(); ++i) {
        if (buffer[i] == ';') return std::nullopt;  // a plain "#9" command
        if (buffer[i] == ',' && ++commas == 3) return i + 1;
    }
    return 0;
}

std::size_t setupUploadPayloadLength(std::string_view head) {
    // "#9,<mode>,<length>,"
    const auto second = head.find(',', 3);
    if (second == std::string_view::npos) return 0;
    // For "#9,2,1024," the second comma is at 4, so 10 - 4 - 2 = 4 characters are parsed: "1024".
    const auto value = tryParseInteger(head.substr(second + 1, head.size() - second - 2));
    return value && *value > 0 && *value < (1LL << 31) ? static_cast<std::size_t>(*value) : 0;
}

SimReply handleSetupCommand(SimState& state, const SimCommand& command) {
    const std::string& head = command.head;
    const Bytes& active = state.setups.active();
    if (head == "#4,4,?;") return SimReply::text("#4,4," + std::to_string(active.size()) + ";");
    if (head == "#4,4;") {
        // A 9-byte head: the echo and the image length as LE32.
        Bytes prefix = "#4,4;";
        for (int shift = 0; shift < 32; shift += 8) prefix += static_cast<char>((active.size() >> shift) & 0xFF);
        return SimReply::binary(prefix, active);
    }
    if (head.rfind("#9,", 0) == 0 && head.back() == ',') {
        const bool overwrite = head.rfind("#9,4,", 0) == 0;
        // An image must reach through its type code at bytes 32 and 33, hence 34 bytes.
        if ((!overwrite && head.rfind("#9,2,", 0) != 0) || command.payload.size() < 34) return SimReply::text("#9,?;");
        // Mode 2 fails on a taken name, and the active setup then stays as it was.
        if (!state.setups.store(command.payload, overwrite)) return SimReply::text("#9,?;");
        state.setups.setActive(command.payload);
        return SimReply::text("#9;");
    }
    if (head.rfind("#7,LS,", 0) == 0) {
        const std::string name = head.substr(6, head.size() - 7);
        const auto image = storedSetup(state, name);
        if (!image) return SimReply::text("#7,LS,?;");
        state.setups.setActive(*image);
        return SimReply::text("#7,LS;");
    }
    return SimReply::text(questionReply(head));
}

}  // namespace quorral::sim
