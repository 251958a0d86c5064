// The WebSocket server's reading of a client's frames and messages: the
// upgrade, the frames (text, binary, control, fragments), the encoding of
// a binary message and the JSON of the login message, over a real
// connection. Each message's bytes are also decoded in process.
//
// Input: a first byte choosing the form, then
//   form 0: the bytes after the upgrade request, sent as they are;
//   form 2: the bytes after the upgrade request's last field (further
//           fields, the blank line, a body or frames), sent as they are;
//   else:   messages, each a byte (bits 0-3 the opcode, bit 7 "final"), a
//           16-bit big-endian length and that many payload bytes, sent as
//           masked frames.
#include "CallbackManager.h"
#include "dispatch/InterpretInterface.h"
#include "manager/actionTable.h"
#include "dispatch/passwordHelper.h"
#include "channels/Ludsockets.h"
#include "channels/messageEncoding.h"
#include "fuzzSupport.h"
#include "helpers.h"
#include "common/requestJson.h"

#include <cstdint>
#include <memory>
#include <string>

namespace {

struct Server {
    Server() {
        quorral::LudSocket::Options options;
        options.certificateFolder = quorral::fuzz::scratchFolder() / "no-certificates";
        options.alwaysToken = true;
        options.limits.maxMessageBytes = 1 << 16;
        options.limits.handshakeTimeout = std::chrono::milliseconds(1000);
        options.limits.keepAliveTimeout = std::chrono::milliseconds(2000);
        server = std::make_shared<quorral::LudSocket>(dispatcher, options);
        port = server->start(0);
    }
    ~Server() { server->stop(); }

    quorral::EventManager events;
    quorral::InterpretInterface dispatcher{events, quorral::actionTable(nullptr, [] {
                                               return std::make_shared<quorral::PasswordHelper>(
                                                   quorral::fuzz::scratchFolder() / "password", "Fuzz-password-1");
                                           })};
    std::shared_ptr<quorral::LudSocket> server;
    std::uint16_t port = 0;
};

const std::string upgrade =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// A client frame: masked with the key 0, so the payload stays as it is.
std::string frame(std::uint8_t head, const std::string& payload) {
    std::string out(1, static_cast<char>(head));
    if (payload.size() < 126) {
        out += static_cast<char>(0x80 | payload.size());
    } else {
        out += static_cast<char>(0x80 | 126);
        out += static_cast<char>(payload.size() >> 8);
        out += static_cast<char>(payload.size() & 0xff);
    }
    out.append(4, '\0');
    return out + payload;
}

void decodeInProcess(const std::string& payload) {
    try {
        (void)quorral::readRequestJson(quorral::utf8FromJsonBytes(payload));
    } catch (const quorral::MessageEncodingError&) {
    } catch (const quorral::RequestJsonError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quorral::fuzz::startServer<Server>();
    return 0;
}

extern "C" void QuorralFuzzStop() { quorral::fuzz::runningServer<Server>().reset(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quorral::fuzz::Pieces input(data, size);
    std::string bytes = upgrade;
    const std::uint8_t form = input.byte();
    if (form == 0) {
        bytes += input.rest();
    } else if (form == 2) {
        bytes.resize(bytes.size() - 2);
        bytes += input.rest();
    } else {
        while (!input.empty()) {
            const std::uint8_t head = input.byte();
            std::size_t length = static_cast<std::size_t>(input.byte()) << 8;
            length |= input.byte();
            std::string payload;
            while (payload.size() < length && !input.empty()) payload += static_cast<char>(input.byte());
            decodeInProcess(payload);
            bytes += frame(static_cast<std::uint8_t>(head & 0x8f), payload);
        }
    }
    quorral::fuzz::exchangeBytes(quorral::fuzz::runningServer<Server>()->port, bytes);
    return 0;
}
