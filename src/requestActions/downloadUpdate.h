#pragma once
// "downloadUpdate": starts the download of the update when one is needed
// and answers the download state.
#include "dispatch/Action.h"

namespace quorral {

class updateDownloader;

class downloadUpdateAction : public Action {
public:
    explicit downloadUpdateAction(updateDownloader& downloader);
    // "Response" {"status": "downloaded" | "downloading" | "unknown" | "failed"}.
    void execute(Request& request, const ActionArgs& args) override;

    updateDownloader& downloader;
};

}  // namespace quorral
