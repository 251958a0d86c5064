#pragma once
// "downloadToServer": copies one file of a connected instrument into the
// local store now, at MEDIUM priority, on a thread of its own; the reply
// does not wait for the copy.
#include "Device/Device.h"
#include "dispatch/Action.h"

#include <functional>
#include <memory>
#include <vector>

namespace quorral {

class autoDownloader;

// The connected instruments, in registry order.
using ConnectedInstruments = std::function<std::vector<std::shared_ptr<Device>>()>;

class downloadFileAfdAction : public Action {
public:
    downloadFileAfdAction(std::shared_ptr<autoDownloader> afd, ConnectedInstruments instruments);

    // "Params"."device", "value" (the instrument path) and "force".
    void execute(Request& request, const ActionArgs& args) override;

private:
    std::shared_ptr<autoDownloader> afdReference;
    ConnectedInstruments instruments_;
};

}  // namespace quorral
