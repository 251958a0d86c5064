#include "requestActions/downloadUpdate.h"

#include "dispatch/Request.h"
#include "common/requestException.h"
#include "constants.h"
#include "logger.h"
#include "updates/updateDownloader.h"

namespace quorral {

downloadUpdateAction::downloadUpdateAction(updateDownloader& downloader)
    : Action("requestActions.downloadUpdate.downloadUpdateAction"), downloader(downloader) {
    name = "downloadUpdate";
    setTokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void downloadUpdateAction::execute(Request& request, const ActionArgs&) {
    logger().info(LogType{"general"}, constants().updateServerURL, downloader.update_path().string());
    // Without an update server no download could ever start: say so rather
    // than answer "downloading" for a download that fails at once.
    if (!downloader.configured()) throw requestException(noUpdateServer);
    const DownloadState state = downloader.download(false);
    request.add_to_Response(Json{{"Response", {{"status", std::string(downloadStateText(state))}}}});
}

}  // namespace quorral
