/*
 * Starts the downloaded updater and lets the program exit so that it can be replaced. The
 * constructor prepares the update folder; execute then fetches the expected digest through
 * verifyUpdate, checks folder and updater file, launches the updater with the program folder as
 * its argument and asks for the exit. Checks that fail throw before the launch, so the program
 * keeps running. The reply is completed after the exit is asked for, and a copy of it goes out
 * with the event.
 */
#include "requestActions/updateAction.h"

#include "CallbackManager.h"
#include "FinishProgramManager.h"
#include "dispatch/Request.h"
#include "helpers.h"
#include "common/jsonText.h"
#include "common/requestException.h"
#include "requestActions/downloadUpdate.h"
#include "logger.h"
#include "common/requestJson.h"
#include "updates/elevatedStart.h"
#include "updates/updateDownloader.h"
#include "updates/updaterFile.h"

#include <stdexcept>

namespace quorral {

namespace fs = std::filesystem;

InstallEnv InstallEnv::installation() {
    InstallEnv env;
    // The cast assigns only the base part, the server settings; the members of InstallEnv itself
    // are filled in below.
    static_cast<UpdateServerSettings&>(env) = UpdateServerSettings::installation();
    env.programFolder = updateAction::programFolder(launchPath(), executableFile());
    env.launch = [](const std::vector<std::string>& cmd) { run_as_admin_subprocess(cmd); };
    env.exit = [] { finishProgramManager().exitAfter(updateAction::exitDelay); };
    return env;
}

std::string updateAction::get_updater_name(const std::string& system) {
    if (system == "windows") return "updater.exe";
    if (system == "linux" || system == "darwin") return "updater";
    throw std::runtime_error("Unsupported OS");
}

fs::path updateAction::programFolder(const std::string& launchPath, const fs::path& executable) {
    // A bare name such as "gateway" tells nothing about its folder, so the executable's own path
    // is used. A launch path of "bin/gateway" started in /opt gives /opt/bin.
    if (launchPath.find('/') == std::string::npos) return executable.parent_path();
    return fs::absolute(fs::path(launchPath)).parent_path();
}

// Members are initialised in the order of their declaration, so updaterPath must be declared ahead
// of env_, which moves env away. An unsupported system throws from here.
updateAction::updateAction(EventManager& eventManager, InstallEnv env)
    : Action("requestActions.installUpdate.updateAction"),
      eventManager(eventManager),
      updaterPath(env.update_path.string() + "/" + get_updater_name(env.system)),
      env_(std::move(env)) {
    name = "installUpdate";
    restartsGateway = true;
    setTokenRequire(EtokenRequireLevel::requireOnAccessPoint);
    logger().info("updater Path :", updaterPath.string());
    try {
        makePrivateFolder(env_.update_path);
        logger().info("Update action create path:", env_.update_path.string());
    } catch (const std::exception& e) {
        // The gateway runs on; an install then finds no update folder.
        logger().error("Update action cannot make the update folder:", e.what());
    }
}

std::string updateAction::verifyUpdate() const {
    if (!fs::is_directory(env_.update_path)) throw std::runtime_error("Error update path");
    // What the client can mend is said; the server is not asked in vain.
    if (env_.baseUrl.empty()) throw requestException(noUpdateServer);
    std::error_code missing;
    // Looks at the entry itself without following a link, and the error code keeps a missing file
    // from throwing, so the client gets the "nothing downloaded" answer.
    if (!fs::exists(fs::symlink_status(updaterPath, missing))) throw requestException(nothingDownloaded);
    std::string body;
    try {
        body = env_.fetch(env_.baseUrl + "/update.json", manifestTimeout);
    } catch (const std::exception& e) {
        // The cause goes to the log, while the client gets the general text.
        logger().error("Error verifying update", e.what());
        throw std::runtime_error("Update server is unavailable");
    }
    const Json manifest = readRequestJson(body);
    const Json entry = platformEntry(manifest, env_.gx580Serial, env_.system, env_.architecture);
    const auto hash = entry.find("updaterHash");
    if (hash == entry.end() || !hash->is_string()) throw std::runtime_error("Error checking checksum");
    return hash->get<std::string>();
}

void updateAction::execute(Request& request, const ActionArgs&) {
    logger().info(LogType{"general"}, env_.baseUrl, fs::is_directory(env_.update_path));
    const std::string digest = verifyUpdate();
    if (env_.system != "linux") {
        // The elevation of the other systems is not part of this build.
        throw std::runtime_error("Unsupported platform: " + env_.system);
    }
    const std::string selfpath = env_.programFolder.string();
    logger().info(LogType{"general"}, "selfpath", selfpath);

    // Checked right before the start: nobody but this user can swap it now.
    checkPrivateFolder(env_.update_path);
    checkUpdater(updaterPath, digest);
    env_.launch({updaterPath.string(), selfpath});
    // By default this only schedules the exit after exitDelay, which leaves time for the reply and
    // the event below.
    env_.exit();

    request.add_to_Response(Json{{"Response", {{"status", "updating"}}}});
    request.process_response();
    Json reply = request.get_response();
    // Works on a copy of the response, so the event's receivers do not get the caller's token
    // while the request's own response is unaffected.
    if (auto echo = reply.find("Echo"); echo != reply.end() && echo->is_object()) echo->erase("token");
    eventManager.trigger(EventName::UPDATE_START, replyText(reply));
}

}  // namespace quorral
