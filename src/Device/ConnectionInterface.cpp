#include "Device/ConnectionInterface.h"

#include "Device/Disconnected.h"
#include "common/jsonText.h"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <utility>

namespace quorral {

namespace {

// Throws when the reply is not valid UTF-8, naming the first bad byte.
// Nothing is replaced: a reply with a bad byte is no reply text.
void requireUtf8(std::string_view reply) {
    if (isValidUtf8(reply)) return;
    const std::string cleaned = toValidUtf8(reply);
    const auto firstBad = std::mismatch(reply.begin(), reply.end(), cleaned.begin(), cleaned.end()).first;
    throw std::runtime_error("reply is not valid UTF-8 at byte " + std::to_string(firstBad - reply.begin()));
}

}  // namespace

ConnectionInterface::ConnectionInterface(int defaultTimeout, int bufferSize)
    : defaultTimeout_(defaultTimeout), bufferSize_(bufferSize) {
    if (bufferSize <= 0) throw std::invalid_argument("bufferSize must be positive");
}

Bytes ConnectionInterface::read_single(std::string_view command, bool /*add_to_Log*/, int timeout) {
    // Only the last byte of a full packet is looked at: a full packet ending
    // in ";" may be the end of the reply, so one more read of 1 ms tells
    // whether anything follows. A short packet always ends the reply.
    constexpr int moreDataTimeout = 1;
    const auto packetSize = static_cast<std::size_t>(bufferSize());

    LinkTransaction transaction(*this);
    Bytes reply;
    // The first packet becomes the reply as it is; later ones are appended.
    const auto append = [&reply](Bytes& packet) {
        if (reply.empty()) {
            reply = std::move(packet);
        } else {
            reply += packet;
        }
    };
    {
        write(command, timeout, false);
        for (;;) {
            Bytes packet = read(timeout);
            if (packet.empty()) {
                if (!reply.empty()) break;
                // Nothing yet since the command went out: one more chance.
                packet = read(timeout);
                if (packet.empty()) throw std::runtime_error("no readsingle data");
                const bool shortPacket = packet.size() < packetSize;
                append(packet);
                if (shortPacket) break;
                continue;
            }
            const bool shortPacket = packet.size() < packetSize;
            const bool mayEnd = packet.back() == ';';
            append(packet);
            if (shortPacket) break;
            if (mayEnd) {
                Bytes more = read(moreDataTimeout);
                if (more.empty()) break;
                append(more);
            }
        }
    }
    transaction.finish();
    return reply;
}

bool ConnectionInterface::checkResponse(std::string_view command, std::string_view response) const {
    return command.substr(0, 2) == response.substr(0, 2);
}

std::string ConnectionInterface::read_singleStr(std::string_view command, bool add_to_Log, int timeout) {
    // Failures of the exchange itself (the link's time-out, Disconnected)
    // reach the caller as they are; the queue is not drained for them.
    Bytes reply = read_single(command, add_to_Log, timeout);
    try {
        requireUtf8(reply);
        if (checkResponse(command, reply)) return reply;
        clear_queue();
        throw std::runtime_error("checkResponse failed");
    } catch (const Disconnected&) {
        throw;  // a draining link that finds the device gone says so as it is
    } catch (const std::exception& e) {
        clear_queue();
        throw LinkError("reading single", e.what());
    }
}

}  // namespace quorral
