#include "dispatch/InterpretInterface.h"

#include "dispatch/ClientCommand.h"
#include "dispatch/CommandResponse.h"
#include "dispatch/Request.h"
#include "dispatch/TokenManager.h"
#include "common/mapNotation.h"
#include "dispatch/passwordHelper.h"
#include "loadBuildParams.h"
#include "logger.h"
#include "autoFileDownload/autoDownloader.h"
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
#include "common/requestException.h"
#include "updates/updateDownloader.h"
#include "common/valueText.h"

#include <memory>
#include <string>
#include <vector>

namespace quorral {

namespace {

// The reply for the log: secrets masked, in map notation.
std::string replyForLog(const Request& request) { return mapNotation(maskedReply(request.get_response())); }

// Marks an action whose command only reads (see Action::readsOnly).
std::shared_ptr<Action> reading(std::shared_ptr<Action> action) {
    action->readsOnly = true;
    return action;
}

}  // namespace

InterpretInterface::InterpretInterface(EventManager& eventManager, DownloadStepCalculator* downloadStepCalculator,
                                       PasswordHelperFactory passwordHelpers,
                                       const UpdateDownloaderFactory& updateDownloaders, StoreActionsContext store)
    : UpdateDownloader(updateDownloaders ? updateDownloaders(eventManager)
                                         : std::make_unique<updateDownloader>(eventManager)),
      Actions(initialActions(eventManager, downloadStepCalculator,
                             passwordHelpers ? passwordHelpers : [] { return std::make_shared<PasswordHelper>(); },
                             *UpdateDownloader, store, fileWorkers)) {
    if (!buildParams().alwaysToken) {
        Actions.append(std::make_shared<setWifiAction>());  // 33
        Actions.append(std::make_shared<getWifiAction>());  // 34
    }
}

InterpretInterface::~InterpretInterface() { stop(); }

void InterpretInterface::stop() {
    fileWorkers.stop();
    if (UpdateDownloader) UpdateDownloader->stop();
}

std::vector<std::shared_ptr<Action>> InterpretInterface::initialActions(
    EventManager& eventManager, DownloadStepCalculator* downloadStepCalculator,
    const PasswordHelperFactory& passwordHelpers, updateDownloader& downloader, const StoreActionsContext& store,
    WorkerThreads& fileWorkers) {
    // The table's order is fixed: the first action of a name is the one
    // that runs. Each row is registered at its place once its action exists.
    std::vector<std::shared_ptr<Action>> rows;
    rows.push_back(std::make_shared<copySetupAction>(downloadStepCalculator));  // 1
    rows.push_back(std::make_shared<getConfigAction>());  // 2
    rows.push_back(reading(std::make_shared<GetResultsAction>(downloadStepCalculator)));  // 3
    rows.push_back(std::make_shared<getSetupAction>(downloadStepCalculator));  // 4
    rows.push_back(reading(std::make_shared<getSpectrumAction>(downloadStepCalculator)));  // 5
    rows.push_back(reading(std::make_shared<getStatusAction>(downloadStepCalculator)));  // 6
    const auto loginHelper = passwordHelpers();
    try {
        loginHelper->restrictFile();
    } catch (const std::exception& e) {
        logger().warning("The password file stays readable by other users:", e.what());
    }
    rows.push_back(std::make_shared<loginAction>(loginHelper));  // 7
    rows.push_back(std::make_shared<logoutAction>());                                   // 8
    rows.push_back(std::make_shared<sendRawCommandAction>(downloadStepCalculator));  // 9
    rows.push_back(std::make_shared<setConfigAction>(eventManager));  // 10
    rows.push_back(std::make_shared<setNewPasswordAction>(passwordHelpers(), eventManager));  // 11
    rows.push_back(std::make_shared<setSetupAction>(downloadStepCalculator));  // 12
    rows.push_back(std::make_shared<startMeasurementAction>(downloadStepCalculator));  // 13
    rows.push_back(std::make_shared<stopMeasurementAction>(downloadStepCalculator));  // 14
    rows.push_back(std::make_shared<updateAction>(eventManager));  // 15
    rows.push_back(std::make_shared<getConfigAction>());  // 16, never found
    // 17, 19 and 21 download through the devices manager's engine and store.
    rows.push_back(std::make_shared<downloadFileAction>(fileWorkers));  // 17
    rows.push_back(std::make_shared<GetDeviceFiles>(downloadStepCalculator));  // 18
    rows.push_back(std::make_shared<downloadMultiple>(fileWorkers));  // 19
    rows.push_back(reading(std::make_shared<getVersion>()));  // 20
    rows.push_back(std::make_shared<deleteFileAction>(downloadStepCalculator));  // 21
    if (store.afd) {
        rows.push_back(std::make_shared<GetDbFiles>(store.afd->db_path, store.afd));            // 22
        rows.push_back(std::make_shared<deleteFileAfdAction>(store.afd));                       // 23
        rows.push_back(std::make_shared<downloadFileAfdAction>(store.afd, store.instruments));  // 24
    }
    rows.push_back(std::make_shared<checkUpdateA>(nullptr, &downloader));  // 25
    rows.push_back(std::make_shared<downloadUpdateAction>(downloader));  // 26
    if (store.afd) rows.push_back(std::make_shared<setAfdConfigAction>(store.afd));  // 27
    rows.push_back(std::make_shared<setMqttConfigAction>());  // 28
    rows.push_back(std::make_shared<mqttTopicList>());        // 29
    rows.push_back(std::make_shared<getMqttConfigAction>());  // 30
    rows.push_back(std::make_shared<getHistoricalResultsAction>(downloadStepCalculator));  // 31
    rows.push_back(std::make_shared<getHistoricalSpectrumAction>(downloadStepCalculator));  // 32
    return rows;
}

Request& InterpretInterface::interpret_Request(Request& request, const ActionArgs& args) {
    const Json name = request.command().value(clientCommand::request, Json());
    try {
        const auto action = Actions.find(name);
        if (!action) {
            logger().error("Unknown command:", valueText(maskedSecrets(name), mapNotation));
            request.addError(std::string(unknownCommandText));
        } else {
            const bool hasValidToken = TokenManager::instance().validate_token(commandToken(request.command()));
            const std::string clientIp = request.clientIp.value_or("");
            const auto decision = action->admission(clientIp, hasValidToken, request.isWebsocket);
            if (decision.admitted) {
                action->execute(request, args);
            } else {
                logger().info(LogType{"interpreting"}, action->name + " can't execute");
                request.addError(std::string(decision.refusal));
            }
        }
    } catch (const requestException& e) {
        logger().error("Error handling command " + std::string(e.what()) + " request " + request.logText() + " -> " +
                       replyForLog(request));
        request.addError(e.what());
    } catch (const std::exception& e) {
        logger().error("Error handling command " + std::string(e.what()) + " request " + request.logText() + " -> " +
                       replyForLog(request));
        request.addError(std::string(unhandledErrorText));
    } catch (...) {
        logger().error("Error handling command unknown failure request " + request.logText() + " -> " +
                       replyForLog(request));
        request.addError(std::string(unhandledErrorText));
    }

    request.process_response();
    logger().info(LogType{"interpreting"}, request.logText() + " -> " + request.replyLogText(logReplyLimit));
    return request;
}

}  // namespace quorral
