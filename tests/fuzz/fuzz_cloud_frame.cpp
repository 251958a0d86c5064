// The cloud service's requests on an instrument's link: the frame of a
// request, the payloads its commands announce (read from the stream), the
// gateway's own answers and the framing of the reply.
// Input: the request, "\n", then what the stream brings after it.
#include "Device/ScriptedLink.h"
#include "Device/connectionHelper.h"
#include "fuzzSupport.h"
#include "pellora/CloudStream.h"
#include "pellora/PelloraFrame.h"
#include "pellora/PelloraHandler.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <cstdint>
#include <memory>
#include <stdexcept>

namespace {

// A stream that brings the rest of the input and then times out.
class InputStream : public quorral::CloudStream {
public:
    explicit InputStream(std::string bytes) : bytes_(std::move(bytes)) {}
    std::string receive(std::size_t maxBytes) override {
        if (bytes_.empty()) throw boost::system::system_error(boost::asio::error::timed_out);
        const std::size_t n = std::min({maxBytes, bytes_.size(), std::size_t{4096}});
        std::string out = bytes_.substr(0, n);
        bytes_.erase(0, n);
        return out;
    }
    void send(std::string_view bytes) override { sent_ += bytes.size(); }

private:
    std::string bytes_;
    std::size_t sent_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorral;
    fuzz::quietLog();
    fuzz::Pieces input(data, size);
    const std::string request = input.upTo('\n');

    const auto frame = PelloraFrame::parse(request);
    for (const auto& command : frame.commands) {
        if (!announcesPayload(command)) continue;
        try {
            (void)announcedPayloadLength(command);
        } catch (const std::invalid_argument&) {
        } catch (const std::length_error&) {
        }
    }

    auto link = std::make_shared<test::ScriptedLink>();
    link->reply("#1,N?;", "#1,N12345;");
    // Every command the instrument is asked gets an answer in its own group.
    for (const auto& command : frame.commands) {
        if (command.size() >= 2) link->fallback(command, command.substr(0, 2) + ",1;");
    }
    auto helper = std::make_shared<connectionHelper>(link, nullptr, [](std::chrono::milliseconds) {});
    PelloraHandler handler(helper, AnswerContext{"12345", request.size() % 2 ? "746" : "742", "secret", "", "linux", "1.0.0"});
    InputStream stream(input.rest());
    try {
        (void)handler.handleRequest(request, &stream);
    } catch (const std::exception&) {
        // Failures of the instrument, of a payload length or of its receive
        // end the request for the caller.
    }
    return 0;
}
