#include "Device/typeGetter.h"

#include "logger.h"

#include <stdexcept>

namespace quorral {

namespace {

using namespace std::chrono_literals;

constexpr int tries = 10;

struct Identification {
    std::string_view command;
    std::string_view echo;      // the head a reply must begin with
    std::size_t codeStart;      // where the code begins in the reply
    std::string_view errorLine;
    std::string_view failure;
};

std::string identify(ConnectionInterface& link, const Pause& pause, const Identification& what) {
    for (int attempt = 0; attempt < tries; ++attempt) {
        try {
            const std::string reply = link.read_singleStr(what.command);
            if (reply.starts_with(what.echo)) {
                // The code lies between its start and the closing ";".
                const std::string code =
                    reply.size() > what.codeStart + 1 ? reply.substr(what.codeStart, reply.size() - 1 - what.codeStart)
                                                      : std::string();
                if (code != "?") return code;
            } else {
                // A late reply to another query: drop what is still queued.
                link.clear_queue();
            }
        } catch (const std::exception& e) {
            logger().error(what.errorLine, e.what());
            continue;
        }
        pauseFor(pause, 1s);
    }
    throw std::runtime_error(std::string(what.failure));
}

}  // namespace

std::string _get_type(ConnectionInterface& interface, const Pause& pause) {
    return identify(interface, pause, {"#1,U?;", "#1,U", 4, "error type getter", "Failed to get dev type"});
}

std::string _get_subtype(ConnectionInterface& interface, const Pause& pause) {
    return identify(interface, pause, {"#7,US;", "#7,US", 6, "error subtype getter", "Failed to get dev subtype"});
}

}  // namespace quorral
