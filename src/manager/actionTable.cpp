/*
 * Builds the list of request actions in two stages. The outer call settles the password factory
 * and captures what is known early; the closure it returns creates the actions once the dispatcher
 * passes in its event manager, file workers and update downloader. Rows are only appended, so the
 * order of the statements is the lookup order. The store and Wi-Fi rows depend on conditions,
 * which makes the length of the table vary.
 */
#include "manager/actionTable.h"

#include "autoFileDownload/autoDownloader.h"
#include "dispatch/passwordHelper.h"
#include "loadBuildParams.h"
#include "logger.h"
#include "requestActions/DownloadMultipleFiles.h"
#include "requestActions/checkupdate.h"
#include "requestActions/copySetup.h"
#include "requestActions/deleteFile.h"
#include "requestActions/deleteFromQuorral.h"
#include "requestActions/downloadFile.h"
#include "requestActions/downloadToQuorral.h"
#include "requestActions/downloadUpdate.h"
#include "requestActions/getConfig.h"
#include "requestActions/getDbFiles.h"
#include "requestActions/getDeviceFiles.h"
#include "requestActions/setAfdConfig.h"
#include "requestActions/getResults.h"
#include "requestActions/getResultsHistory.h"
#include "requestActions/getMqttConfig.h"
#include "requestActions/getMqttTopicList.h"
#include "requestActions/getSetup.h"
#include "requestActions/getSpectrumHistory.h"
#include "requestActions/getSpectrumResults.h"
#include "requestActions/getStatus.h"
#include "requestActions/getVersion.h"
#include "requestActions/getWifi.h"
#include "requestActions/updateAction.h"
#include "requestActions/login.h"
#include "requestActions/logout.h"
#include "requestActions/sendRawCommand.h"
#include "requestActions/setConfig.h"
#include "requestActions/setMqttConfig.h"
#include "requestActions/setNewPassword.h"
#include "requestActions/setSetup.h"
#include "requestActions/startMeasurement.h"
#include "requestActions/setWifi.h"
#include "requestActions/stopMeasurement.h"
#include "updates/updateDownloader.h"

#include <memory>
#include <utility>
#include <vector>

namespace quorral {

namespace {

// Marks an action whose command only reads (see Action::readsOnly).
std::shared_ptr<Action> reading(std::shared_ptr<Action> action) {
    // Sets the flag on the shared object itself and hands the same pointer back, so a row can be
    // marked inside its push_back. The pointer must not be null. Rows 3, 5, 6 and 20 pass through
    // here.
    action->readsOnly = true;
    return action;
}

}  // namespace

ActionTableMaker actionTable(DownloadStepCalculator* downloadStepCalculator, PasswordHelperFactory passwordHelpers,
                             StoreActionsContext store) {
    // Calling an empty std::function throws std::bad_function_call, so the default has to be in
    // place before the factory moves into the closure.
    if (!passwordHelpers) passwordHelpers = [] { return std::make_shared<PasswordHelper>(); };
    // The step calculator is captured as a plain pointer, so the closure does not keep it alive,
    // whereas the captured store shares ownership of its downloader. The captures are const here:
    // a second call would build new actions around the same calculator and store.
    return [downloadStepCalculator, passwordHelpers = std::move(passwordHelpers), store = std::move(store)](
               EventManager& eventManager, WorkerThreads& fileWorkers, updateDownloader& downloader) {
        // The table's order is fixed: the first action of a name is the one
        // that runs. Each row is registered at its place once its action exists.
        std::vector<std::shared_ptr<Action>> rows;
        rows.push_back(std::make_shared<copySetupAction>(downloadStepCalculator));  // 1
        rows.push_back(std::make_shared<getConfigAction>());  // 2
        rows.push_back(reading(std::make_shared<GetResultsAction>(downloadStepCalculator)));  // 3
        rows.push_back(std::make_shared<getSetupAction>(downloadStepCalculator));  // 4
        rows.push_back(reading(std::make_shared<getSpectrumAction>(downloadStepCalculator)));  // 5
        rows.push_back(reading(std::make_shared<getStatusAction>(downloadStepCalculator)));  // 6
        // Kept in a variable because the helper is used twice: to restrict the password file and
        // then by the login action.
        const auto loginHelper = passwordHelpers();
        try {
            // A failure here costs only a warning, and the login row is still added. An exception
            // from the factory itself is outside the try and ends the building of the table.
            loginHelper->restrictFile();
        } catch (const std::exception& e) {
            logger().warning("The password file stays readable by other users:", e.what());
        }
        rows.push_back(std::make_shared<loginAction>(loginHelper));  // 7
        rows.push_back(std::make_shared<logoutAction>());                                   // 8
        rows.push_back(std::make_shared<sendRawCommandAction>(downloadStepCalculator));  // 9
        rows.push_back(std::make_shared<setConfigAction>(eventManager));  // 10
        // Asks the factory again, so with the default factory this action has a helper object
        // separate from the login action's.
        rows.push_back(std::make_shared<setNewPasswordAction>(passwordHelpers(), eventManager));  // 11
        rows.push_back(std::make_shared<setSetupAction>(downloadStepCalculator));  // 12
        rows.push_back(std::make_shared<startMeasurementAction>(downloadStepCalculator));  // 13
        rows.push_back(std::make_shared<stopMeasurementAction>(downloadStepCalculator));  // 14
        rows.push_back(std::make_shared<updateAction>(eventManager));  // 15
        rows.push_back(std::make_shared<getConfigAction>());  // 16, never found
        // 17, 19 and 21 download through the process's engine and store (FileTransfers).
        rows.push_back(std::make_shared<downloadFileAction>(fileWorkers));  // 17
        rows.push_back(std::make_shared<GetDeviceFiles>(downloadStepCalculator));  // 18
        rows.push_back(std::make_shared<downloadMultiple>(fileWorkers));  // 19
        rows.push_back(reading(std::make_shared<getVersion>()));  // 20
        rows.push_back(std::make_shared<deleteFileAction>(downloadStepCalculator));  // 21
        // Besides leaving the rows out, the test protects the db_path access from a null pointer.
        // The numbers at the row ends count a full table: without a downloader, row 25 moves up to
        // place 22.
        if (store.afd) {
            rows.push_back(std::make_shared<GetDbFiles>(store.afd->db_path, store.afd));            // 22
            rows.push_back(std::make_shared<deleteFileAfdAction>(store.afd));                       // 23
            rows.push_back(std::make_shared<downloadFileAfdAction>(store.afd, store.instruments));  // 24
        }
        rows.push_back(std::make_shared<checkUpdateA>(nullptr, &downloader));  // 25
        rows.push_back(std::make_shared<downloadUpdateAction>(downloader));  // 26
        // Tested apart from rows 22 to 24 because this row has to follow row 26.
        if (store.afd) rows.push_back(std::make_shared<setAfdConfigAction>(store.afd));  // 27
        rows.push_back(std::make_shared<setMqttConfigAction>());  // 28
        rows.push_back(std::make_shared<mqttTopicList>());        // 29
        rows.push_back(std::make_shared<getMqttConfigAction>());  // 30
        rows.push_back(std::make_shared<getHistoricalResultsAction>(downloadStepCalculator));  // 31
        rows.push_back(std::make_shared<getHistoricalSpectrumAction>(downloadStepCalculator));  // 32
        // 33 and 34 only where not every client needs a token.
        if (!buildParams().alwaysToken) {
            // The build parameters are read when the closure runs, not when it is made. A full
            // table has 34 rows; without these two it has 32, and without the store's four as
            // well, 28.
            rows.push_back(std::make_shared<setWifiAction>());
            rows.push_back(std::make_shared<getWifiAction>());
        }
        return rows;
    };
}

}  // namespace quorral
