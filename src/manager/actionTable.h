#pragma once
// The table of the API's actions in its fixed order (the first action of a
// name is the one that runs), made for the dispatcher at start-up: every
// instrument, file, system and store action with what it works on. The
// WebSocket server and the MQTT set-up append their own actions later.
#include "dispatch/InterpretInterface.h"

#include <functional>
#include <memory>
#include <vector>

namespace quorral {

class autoDownloader;
class Device;
class DownloadStepCalculator;
class PasswordHelper;

// Makes the PasswordHelper that an action gets for itself.
using PasswordHelperFactory = std::function<std::shared_ptr<PasswordHelper>()>;

// What the local-store actions work on: the automatic downloader (none:
// those actions are left out of the table) and the connected instruments.
struct StoreActionsContext {
    std::shared_ptr<autoDownloader> afd;
    std::function<std::vector<std::shared_ptr<Device>>()> instruments;
};

// The table's maker for the dispatcher. The step calculator is the
// instrument manager's shared one; it is handed to the instrument and file
// actions. The password actions get helpers of the installation's password
// unless another factory is given. The dispatcher's update downloader goes
// to "checkUpdate" and "downloadUpdate", its file workers to the download
// actions. "setWifi" and "getWifi" close the table only in builds in which
// not every client needs a token.
ActionTableMaker actionTable(DownloadStepCalculator* downloadStepCalculator = nullptr,
                             PasswordHelperFactory passwordHelpers = {}, StoreActionsContext store = {});

}  // namespace quorral
