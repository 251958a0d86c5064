/*
 * Carries a command from lookup to finished reply. The command's name picks an action from the
 * table, the token check and the client's address feed that action's admission rules, and an
 * admitted action writes its answer into the request itself. Refusals and exceptions become error
 * entries in the same request, and process_response then turns these into the reply's status
 * before the reply is logged.
 */
#include "dispatch/InterpretInterface.h"

#include "dispatch/ClientCommand.h"
#include "dispatch/CommandResponse.h"
#include "dispatch/Request.h"
#include "dispatch/TokenManager.h"
#include "common/mapNotation.h"
#include "logger.h"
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

}  // namespace

// Members are built in the order of their declaration, so fileWorkers and the downloader exist by
// the time makeTable is handed references to them. Moving Actions ahead of either in the class
// would pass on objects not yet built.
InterpretInterface::InterpretInterface(EventManager& eventManager, const ActionTableMaker& makeTable,
                                       const UpdateDownloaderFactory& updateDownloaders)
    : UpdateDownloader(updateDownloaders ? updateDownloaders(eventManager)
                                         : std::make_unique<updateDownloader>(eventManager)),
      Actions(makeTable ? makeTable(eventManager, fileWorkers, *UpdateDownloader)
                        : std::vector<std::shared_ptr<Action>>{}) {}

// Runs before the members are destroyed, so the threads have ended while the actions still exist.
InterpretInterface::~InterpretInterface() { stop(); }

void InterpretInterface::stop() {
    fileWorkers.stop();
    if (UpdateDownloader) UpdateDownloader->stop();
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
        // A requestException's own text goes on to the client. For other exceptions the details
        // stay in the log and the client gets unhandledErrorText.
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

    // Runs after refused and failed commands too, and before the log line, which would otherwise
    // lack the final status and error text.
    request.process_response();
    logger().info(LogType{"interpreting"}, request.logText() + " -> " + request.replyLogText(logReplyLimit));
    return request;
}

}  // namespace quorral
