// The reader of every JSON text from outside: commands, settings, channel
// files, the update manifest; and the POST body around a command.
#include "UserInterface/postBody.h"
#include "fuzzSupport.h"
#include "common/jsonText.h"
#include "common/requestJson.h"

#include <cstdint>
#include <stdexcept>
#include <string_view>
#include "common/valueText.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quorral::fuzz::quietLog();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const auto value = quorral::readRequestJson(text, {.maxDepth = 64, .maxValueBytes = 4u << 20});
        // What the reader makes is within its bounds and can be written again.
        if (quorral::nestingDepth(value) > 64) __builtin_trap();
        (void)quorral::replyText(value);
        (void)quorral::valueText(value);
    } catch (const quorral::RequestJsonError&) {
    }
    try {
        (void)quorral::commandFromPostBody(text);
    } catch (const std::invalid_argument&) {
    }
    return 0;
}
