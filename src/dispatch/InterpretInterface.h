#pragma once
// The one command dispatcher of the process: every carrier runs its
// commands through interpret_Request, which finds the action by name,
// checks the token, asks the action's admission rules, runs it, turns every
// failure into an error text, finishes the reply and logs both.
#include "dispatch/Request.h"
#include "dispatch/Action.h"
#include "dispatch/ActionArray.h"
#include "common/workerThreads.h"

#include <functional>
#include <memory>
#include <vector>

namespace quorral {

class DownloadStepCalculator;
class EventManager;
class PasswordHelper;
class Request;
class updateDownloader;

// Makes the PasswordHelper that an action gets for itself.
using PasswordHelperFactory = std::function<std::shared_ptr<PasswordHelper>()>;
// Makes the process's one update downloader with the event bus.
using UpdateDownloaderFactory = std::function<std::unique_ptr<updateDownloader>(EventManager&)>;

class autoDownloader;
class Device;

// What the local-store actions work on: the automatic downloader (none:
// those actions are left out of the table) and the connected instruments.
struct StoreActionsContext {
    std::shared_ptr<autoDownloader> afd;
    std::function<std::vector<std::shared_ptr<Device>>()> instruments;
};

class InterpretInterface {
public:
    // Builds the action table in its fixed order. The step calculator is
    // the instrument manager's shared one; it is handed to the instrument
    // and file actions. The password actions get helpers of the
    // installation's password unless another factory is given.
    // The update downloader is made first (the installation's unless
    // another factory is given) and handed to "checkUpdate" and
    // "downloadUpdate".
    explicit InterpretInterface(EventManager& eventManager, DownloadStepCalculator* downloadStepCalculator = nullptr,
                                PasswordHelperFactory passwordHelpers = {},
                                const UpdateDownloaderFactory& updateDownloaders = {}, StoreActionsContext store = {});
    // stop().
    ~InterpretInterface();

    // Stops and joins the threads of the actions: the file actions'
    // workers (their replies abandoned) and the update downloader's. For
    // the end, once the carriers have stopped. Safe to call twice.
    void stop();

    // Runs the command and finishes the reply; never throws for a failure
    // of the lookup, the admission or the action. Returns `request`.
    Request& interpret_Request(Request& request, const ActionArgs& args = {});

    // The threads of the file actions ("file reply", "zip <device>"):
    // declared first, so that the actions can be given it.
    WorkerThreads fileWorkers;

    // The process's one update downloader.
    std::unique_ptr<updateDownloader> UpdateDownloader;

    // The action table. The WebSocket server and the MQTT set-up append
    // their actions after start-up.
    ActionArray Actions;

    // Replies whose log rendering has at least this many characters are
    // logged by their length only.
    static constexpr std::size_t logReplyLimit = Request::logReplyLimit;

private:
    // Rows 1 to 32 of the table, in their order.
    static std::vector<std::shared_ptr<Action>> initialActions(EventManager& eventManager,
                                                               DownloadStepCalculator* downloadStepCalculator,
                                                               const PasswordHelperFactory& passwordHelpers,
                                                               updateDownloader& downloader,
                                                               const StoreActionsContext& store,
                                                               WorkerThreads& fileWorkers);
};

}  // namespace quorral
