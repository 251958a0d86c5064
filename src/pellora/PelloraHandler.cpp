/*
 * Takes one request apart and runs its commands in order against the instrument, adding each reply
 * to the returned buffer and sending it when there is a stream. A command that announces a payload
 * is first completed from the same stream, then runCommand fetches the reply and lets checkResp
 * replace it. Failures of the instrument or of a payload end the request by exception, while a
 * failed send ends it with an empty result.
 */
#include "pellora/PelloraHandler.h"

#include "common/escapedBytes.h"
#include "common/jsonText.h"
#include "logger.h"
#include "pellora/PelloraFrame.h"

#include <boost/system/system_error.hpp>

#include <stdexcept>

namespace quorral {

namespace {

constexpr int commandTimeoutMs = 15000;

}  // namespace

PelloraHandler::PelloraHandler(std::shared_ptr<connectionHelper> helper, AnswerContext answers)
    : helper_(std::move(helper)), answers_(std::move(answers)) {
    if (!helper_) throw std::invalid_argument("a cloud request handler needs the instrument's command set");
    connection_ = helper_->connectionInterface;
}

std::string PelloraHandler::checkResp(std::string_view request, std::string_view realResp) const {
    return quorral::checkResp(answers_, request, realResp);
}

// Asks only for the bytes still missing, so nothing that follows the payload on the stream is
// consumed. An empty part means the peer has closed. A length of 0 reads nothing, but still needs
// a stream.
std::string PelloraHandler::withPayload(const std::string& command, CloudStream* sock) const {
    const std::size_t length = announcedPayloadLength(command);
    if (sock == nullptr) throw std::logic_error("no stream to read the payload of " + command + " from");
    std::string payload;
    payload.reserve(length);
    while (payload.size() < length) {
        const std::string part = sock->receive(length - payload.size());
        if (part.empty()) throw std::runtime_error("the connection closed before the payload of " + command + " was read");
        payload += part;
    }
    // Checked on the whole payload, because one receive may end in the middle of a multi-byte
    // character.
    if (!isValidUtf8(payload)) throw std::runtime_error("the payload of " + command + " is not valid UTF-8");
    return command + payload;
}

std::string PelloraHandler::runCommand(const std::string& command) {
    // The setup comes from the helper and skips checkResp, so its content is passed on as it is.
    if (command == "#4,4;") {
        auto setup = helper_->loadSetup();
        if (!setup) throw std::runtime_error("Download setup fail");
        return std::move(*setup);
    }
    const std::string reply = connection_->read_single(command, true, commandTimeoutMs);
    return checkResp(command, reply);
}

std::string PelloraHandler::handleRequest(std::string_view request, CloudStream* sock,
                                          const std::function<bool()>& stopped) {
    const PelloraFrame frame = PelloraFrame::parse(request);
    std::string buffer;
    for (std::size_t number = 0; number < frame.commands.size(); ++number) {
        // A request may hold thousands of commands: each takes the link for
        // its own exchange only, and none starts once the link is closing.
        if (stopped && stopped()) break;
        std::string command = frame.commands[number];
        logger().info(command);
        if (announcesPayload(command)) {
            command = withPayload(command, sock);
            logger().info(command);
        }
        // These two commands are only written. No reply is awaited, added to the buffer or sent.
        if (command == "#1,S0;" || command == "#1,S1;") {
            LinkTransaction transaction(*connection_);
            connection_->write(command, 4000);
            transaction.finish();
            continue;
        }
        std::string reply = runCommand(command);
        // The index counts commands, not replies: if the first command is one of the write-only
        // ones above, no reply of this request is framed.
        if (number == 0) {
            try {
                reply = checkStarting(frame.prefix, reply);
            } catch (const std::exception& e) {
                // Reached when a prefix meets an empty reply, which only the setup download can
                // give, since checkResp refuses replies under two bytes. The reply stays unframed
                // and the request goes on.
                logger().info(escapedByteText(reply), frame.prefix);
                logger().error(e.what());
            }
        }
        buffer += reply;
        if (sock != nullptr) {
            try {
                sock->send(reply);
            } catch (const boost::system::system_error& e) {
                logger().error("Socket error while sending response: " + std::string(e.what()));
                return {};
            }
        }
    }
    return buffer;
}

}  // namespace quorral
