#pragma once
// "checkUpdate": the update check's answer, with "downloaded" telling
// whether the update downloader holds the newest update. Without an update
// server in the installation the answer is the error "Unable to check for
// updates", and nothing is asked.
#include "dispatch/Action.h"

#include <memory>

namespace quorral {

class updateCheck;
class updateDownloader;

class checkUpdateA : public Action {
public:
    // Without a checker, the process-wide one; without a downloader, the
    // reply has no "downloaded".
    explicit checkUpdateA(std::shared_ptr<updateCheck> Checker = nullptr, updateDownloader* downloader = nullptr);
    void execute(Request& request, const ActionArgs& args) override;

    const std::shared_ptr<updateCheck> checker;
    updateDownloader* const downloader;
};

}  // namespace quorral
