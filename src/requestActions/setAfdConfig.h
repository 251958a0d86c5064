#pragma once
// "setAfdConfig": changes the "autoDownload" settings member by member and
// saves them. A size limit below what the store holds is refused; a store
// folder must be an absolute path to a folder the gateway can create and
// write; limits must be numbers and units texts; the changed section must
// pass the settings check ("Invalid configuration: app.autoDownload.<...>"),
// as "setConfig" does. A refused request changes nothing.
#include "dispatch/Action.h"

#include <memory>

namespace quorral {

class autoDownloader;

class setAfdConfigAction : public Action {
public:
    explicit setAfdConfigAction(std::shared_ptr<autoDownloader> afd);

    void execute(Request& request, const ActionArgs& args) override;

    static constexpr const char* freeSpaceWarning = "Storage clearing may be required to free up space for downloads.";

private:
    std::shared_ptr<autoDownloader> afd;
};

}  // namespace quorral
