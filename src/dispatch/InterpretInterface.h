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

class EventManager;
class Request;
class updateDownloader;

// Makes the process's one update downloader with the event bus.
using UpdateDownloaderFactory = std::function<std::unique_ptr<updateDownloader>(EventManager&)>;
// Makes the rows of the action table, in their order, for a dispatcher: with
// its event bus, the threads of its file actions and its update downloader
// (manager/actionTable.h).
using ActionTableMaker = std::function<std::vector<std::shared_ptr<Action>>(
    EventManager& eventManager, WorkerThreads& fileWorkers, updateDownloader& downloader)>;

class InterpretInterface {
public:
    // Makes the update downloader first (the installation's unless another
    // factory is given), then the action table with makeTable (none: the
    // table starts empty, for actions appended later).
    explicit InterpretInterface(EventManager& eventManager, const ActionTableMaker& makeTable = {},
                                const UpdateDownloaderFactory& updateDownloaders = {});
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
};

}  // namespace quorral
