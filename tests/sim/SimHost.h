#pragma once
// The host side of a simulated USB link, as the gateway's link uses it:
// commands written in 64-byte pieces, replies gathered packet by packet.
#include "SimEndpoint.h"

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorral::sim::test {

class SimHost {
public:
    explicit SimHost(SimEndpoint& endpoint) : endpoint_(endpoint) {}

    void send(std::string_view command) {
        for (std::size_t at = 0; at < command.size(); at += 64) endpoint_.write(command.substr(at, 64), 1000);
    }

    // One exchange as the gateway gathers it: packets until a short one, a
    // full packet ending in ";" followed by an empty read, or an empty read
    // after some bytes.
    Bytes exchange(std::string_view command, int timeout = 5000) {
        send(command);
        return gather(timeout);
    }

    Bytes gather(int timeout = 5000) {
        Bytes reply;
        bool secondEmpty = false;
        for (;;) {
            Bytes packet = endpoint_.read(64, timeout);
            if (packet.empty()) {
                if (!reply.empty()) return reply;
                if (secondEmpty) throw std::runtime_error("no readsingle data");
                secondEmpty = true;
                continue;
            }
            reply += packet;
            if (packet.size() < 64) return reply;
            if (packet.back() == ';') {
                Bytes more = endpoint_.read(64, 1);
                if (more.empty()) return reply;
                reply += more;
                if (more.size() < 64) return reply;
            }
        }
    }

    struct Counted {
        std::string head;
        Bytes payload;
        std::size_t count = 0;
    };

    // A reply with a byte-count head: the head from the first packet, then
    // packets until the announced count has arrived.
    Counted counted(std::string_view command, int timeout = 9000) {
        send(command);
        Bytes first = endpoint_.read(64, timeout);
        const auto semicolon = first.find(';');
        if (semicolon == Bytes::npos) throw std::runtime_error("no head in the first packet");
        Counted out;
        out.head = first.substr(0, semicolon + 1);
        out.count = std::stoul(out.head.substr(out.head.rfind(',') + 1));
        out.payload = first.substr(semicolon + 1);
        while (out.payload.size() < out.count) out.payload += endpoint_.read(64, timeout);
        return out;
    }

    // Every packet until a read times out.
    std::vector<Bytes> drain(int timeout = 10) {
        std::vector<Bytes> packets;
        try {
            for (;;) packets.push_back(endpoint_.read(64, timeout));
        } catch (const UsbError&) {
        }
        return packets;
    }

    SimEndpoint& endpoint() { return endpoint_; }

private:
    SimEndpoint& endpoint_;
};

}  // namespace quorral::sim::test
