#pragma once
// The host side of a simulated USB link, as the gateway's link uses it:
// commands written in 64-byte pieces, replies gathered packet by packet.
#include "SimEndpoint.h"
#include "SimInstrument.h"
#include "common/textLines.h"

#include <memory>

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

    // A spectrum reply as the gateway reads it: the first packet, then
    // packets until 6 + N bytes have come.
    Bytes spectrum(std::string_view command, int timeout = 5000) {
        send(command);
        Bytes reply = endpoint_.read(64, timeout);
        if (reply.size() < 6 || reply.substr(0, 3) != "#3;" || reply[3] == '\x20') return reply;
        const std::size_t expected =
            6 + static_cast<unsigned char>(reply[4]) + 256u * static_cast<unsigned char>(reply[5]);
        while (reply.size() < expected) reply += endpoint_.read(64, 100);
        return reply;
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

// One simulated instrument on a virtual clock, its endpoint and a host.
struct SimRig {
    explicit SimRig(SimInstrumentConfig config, SimLinkProfile profile = SimLinkProfile::none())
        : clock(std::make_shared<ManualClock>()),
          instrument(std::make_shared<SimInstrument>(std::move(config), clock)),
          endpoint(instrument, clock, std::move(profile)),
          host(endpoint) {}

    std::uint32_t workingFolder() {
        return instrument->withState([](SimState& state) { return state.workingFolder; });
    }
    std::uint32_t address(const std::string& name) {
        return instrument->withState(
            [&](SimState& state) { return state.files.find(state.workingFolder, name).value().address; });
    }
    std::string text(std::string_view command) { return host.exchange(command); }

    std::shared_ptr<ManualClock> clock;
    std::shared_ptr<SimInstrument> instrument;
    SimEndpoint endpoint;
    SimHost host;
};

// The comma-separated fields of a reply without its final ";".
inline std::vector<std::string> replyFields(const std::string& reply) {
    const auto fields = splitFields(std::string_view(reply).substr(0, reply.size() - 1));
    return {fields.begin(), fields.end()};
}

inline SimInstrumentConfig instrumentConfig(std::string type, std::string serial = "12345") {
    SimInstrumentConfig config;
    config.type = std::move(type);
    config.serial = std::move(serial);
    config.settings.function = 0;
    return config;
}

}  // namespace quorral::sim::test
