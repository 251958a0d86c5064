#pragma once
// "downloadUpdate": starts the download of the update when one is needed
// and answers the download state: "downloading" as soon as a download has
// started, whatever becomes of it (its end, "downloaded" or "failed", is the
// downloader's notice). Without an update server in the installation it
// starts nothing and answers the error "No update server is set".
#include "dispatch/Action.h"

namespace quorral {

class updateDownloader;

inline constexpr const char* noUpdateServer = "No update server is set";

class downloadUpdateAction : public Action {
public:
    explicit downloadUpdateAction(updateDownloader& downloader);
    // "Response" {"status": "downloaded" | "downloading" | "unknown" | "failed"}.
    void execute(Request& request, const ActionArgs& args) override;

    updateDownloader& downloader;
};

}  // namespace quorral
