/*
 * Puts the checker's answer into the reply and, given a downloader, adds its state. The checker
 * must be configured before it is asked.
 */
#include "requestActions/checkupdate.h"

#include "dispatch/Request.h"
#include "updates/updateCheck.h"
#include "updates/updateDownloader.h"

namespace quorral {

checkUpdateA::checkUpdateA(std::shared_ptr<updateCheck> Checker, updateDownloader* downloader)
    : Action("requestActions.checkupdate.checkUpdateA"),
      checker(Checker ? std::move(Checker) : std::make_shared<updateCheck>()),
      downloader(downloader) {
    name = "checkUpdate";
    setTokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void checkUpdateA::execute(Request& request, const ActionArgs&) {
    if (!checker->configured()) {
        // Not a failure of the check: this installation has no update server.
        request.addError("Unable to check for updates");
        return;
    }
    Json info = checker->get();
    // A state other than `downloaded` gives false. Indexing turns a null answer into an object, so
    // the reply then still carries the flag.
    if (downloader != nullptr) info["downloaded"] = downloader->dwnlStatus() == DownloadState::downloaded;
    request.add_to_Response(Json{{"Response", info}});
}

}  // namespace quorral
