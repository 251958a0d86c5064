#pragma once
// Runs the cloud service's requests for one instrument: each command of a
// request goes through the instrument's command set, the gateway answers
// some "#7" queries itself (gatewayAnswers.h), the reply to the first
// command is framed (PelloraFrame.h), and every reply is sent as soon as it
// is complete. A request's commands run one after the other; each holds
// the instrument's link only for its own exchange, never while the stream
// is read or written.
#include "Device/connectionHelper.h"
#include "pellora/CloudStream.h"
#include "pellora/gatewayAnswers.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quorral {

class PelloraHandler {
public:
    // `answers` carries the serial and type of the instrument behind `helper`.
    PelloraHandler(std::shared_ptr<connectionHelper> helper, AnswerContext answers);

    // Runs `request` and returns all replies joined in command order (the
    // first framed), or empty bytes when a send failed (logged; the later
    // commands are not run). Without a stream the replies are only
    // returned, and a "#9,6," command fails. Failures of the instrument,
    // of a payload length or of a payload's receive pass to the caller.
    // `stopped` is asked before every command: once it says so (the link
    // closed, the program ending) the rest of the request is dropped and
    // the replies sent so far are returned.
    std::string handleRequest(std::string_view request, CloudStream* sock,
                              const std::function<bool()>& stopped = {});

    // The gateway's own answers (gatewayAnswers.h) for this instrument.
    std::string checkResp(std::string_view request, std::string_view realResp) const;

    const std::string& devserial() const { return answers_.devserial; }
    const std::string& devtype() const { return answers_.devtype; }

private:
    std::string withPayload(const std::string& command, CloudStream* sock) const;
    std::string runCommand(const std::string& command);

    std::shared_ptr<connectionHelper> helper_;
    std::shared_ptr<ConnectionInterface> connection_;
    AnswerContext answers_;
};

}  // namespace quorral
