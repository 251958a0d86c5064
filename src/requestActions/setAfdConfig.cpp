/*
 * Applies a partial change to the stored download settings. The execute method reads the optional
 * parameters, refuses bad limits and folders, and then passes a lambda to changeConfig that edits
 * the given members and checks the resulting section. The parameter refusals return before that
 * call, so they never reach the stored document. Once the change is stored, the settings are read
 * back and compared with the free disk space, which can add a warning but no longer an error.
 */
#include "requestActions/setAfdConfig.h"

#include "dispatch/ClientCommand.h"
#include "dispatch/Request.h"
#include "autoFileDownload/autoDownloader.h"
#include "config.h"
#include "constants.h"
#include "logger.h"
#include "common/numberText.h"
#include "requestActions/instrumentActions.h"
#include "settingsCheck.h"
#include "common/truthy.h"

#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace quorral {

namespace fs = std::filesystem;

namespace {

// The factor of a unit spelt exactly "gb", "mb" or "kb"; gigabytes otherwise.
long double exactUnitFactor(const Json& unit) {
    // The match is case sensitive: 5 with "mb" gives 5242880 bytes, while 5 with "MB" falls
    // through to gigabytes and gives 5368709120.
    if (unit == "mb") return 1048576.0L;
    if (unit == "kb") return 1024.0L;
    return 1073741824.0L;
}

// A number as the client wrote it: 5 stays "5", 2.0 stays "2.0".
std::string numberAsReceived(const Json& number) {
    if (number.is_number_float()) return floatText(number.get<double>());
    return number.dump();
}

// Tests a folder by making it, missing parents included. The error code is looked at rather than
// the result of create_directories, which is false for a folder that already exists. Creating
// entries in a directory takes both write and search permission, hence the two access flags.
bool usableFolder(const Json& path) {
    if (!path.is_string()) return false;
    const fs::path folder(path.get<std::string>());
    if (!folder.is_absolute()) return false;
    std::error_code error;
    fs::create_directories(folder, error);
    if (error || !fs::is_directory(folder, error)) return false;
    return ::access(folder.c_str(), W_OK | X_OK) == 0;
}

// The lookup inserts a null for a missing key, so missing and wrongly typed members alike become
// an empty object, and a former value that was no object is dropped. The result refers into
// parent, so writing through it edits the document itself.
Json& objectMember(Json& parent, const char* key) {
    Json& child = parent[key];
    if (!child.is_object()) child = Json::object();
    return child;
}

}  // namespace

setAfdConfigAction::setAfdConfigAction(std::shared_ptr<autoDownloader> afd)
    : Action("requestActions.setAfdConfig.setAfdConfigAction"), afd(std::move(afd)) {
    name = "setAfdConfig";
    setTokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void setAfdConfigAction::execute(Request& request, const ActionArgs&) {
    const Json& command = request.command();
    // A request without a "Params" object ends in an exception, whereas wrong values further down
    // become error replies.
    if (!command.is_object() || !command.contains("Params") || !command["Params"].is_object()) {
        throw std::invalid_argument("no Params object");
    }
    const Json enabled = commandParameter(request, "enabled");
    const Json path = commandParameter(request, "path");
    const Json deleteAfterDownload = commandParameter(request, "deleteAfterDownload");
    const Json filters = commandParameter(request, "filters");
    const Json enableStorageClearing = commandParameter(request, "enableStorageClearing");
    const Json enableDateClearing = commandParameter(request, "enableDateClearing");
    const Json storageLimit = commandParameter(request, "storageLimit", 0);
    const Json storageLimitUnit = commandParameter(request, "storageLimitUnit");
    const Json storageTimeLimit = commandParameter(request, "storageTimeLimit");
    const Json storageTimeUnit = commandParameter(request, "storageTimeUnit");

    // A limit counts only together with its unit. If either is missing or falsy, the pair is
    // ignored without an error and the stored pair stays.
    const bool sizeGiven = truthy(storageLimit) && truthy(storageLimitUnit);
    const bool timeGiven = truthy(storageTimeLimit) && truthy(storageTimeUnit);
    // Limits are numbers and units texts, checked before any arithmetic.
    if (sizeGiven && (!storageLimit.is_number() || storageLimit.is_boolean())) {
        request.addError("The \"storageLimit\" parameter must be a number");
        return;
    }
    if (sizeGiven && !storageLimitUnit.is_string()) {
        request.addError("The \"storageLimitUnit\" parameter must be a text");
        return;
    }
    if (timeGiven && (!storageTimeLimit.is_number() || storageTimeLimit.is_boolean())) {
        request.addError("The \"storageTimeLimit\" parameter must be a number");
        return;
    }
    if (timeGiven && !storageTimeUnit.is_string()) {
        request.addError("The \"storageTimeUnit\" parameter must be a text");
        return;
    }
    if (sizeGiven) {
        const long double requested = storageLimit.get<double>() * exactUnitFactor(storageLimitUnit);
        // An equal size passes: 2 "mb" is 2097152 bytes, so a store holding 3000000 bytes refuses
        // it and one holding exactly 2097152 does not.
        if (requested < static_cast<long double>(afd->getCurrentSize())) {
            request.addError("The selected size limit " + numberAsReceived(storageLimit) + " " +
                             storageLimitUnit.get<std::string>() + " is smaller than the size of the downloaded files " +
                             std::to_string(afd->getCurrentSize()) +
                             " bytes. Please remove files first to change the limit.");
            return;
        }
    }
    // Coming after the limit checks, this one creates no directory for a request they have already
    // refused.
    if (truthy(path) && !usableFolder(path)) {
        request.addError("Invalid path");
        return;
    }

    // A document without the section gets the built-in one, changed. The
    // changed section must pass the settings check, or the next "setConfig"
    // of the whole document would be refused.
    const Json current = config().get("autoDownload", Json::object());
    const auto change = [&](Json& document) {
        Json& app = objectMember(document, "app");
        if (!app.contains("autoDownload") || !app["autoDownload"].is_object()) {
            app["autoDownload"] = current.is_object() ? current : Json::object();
        }
        Json& section = app["autoDownload"];
        Json& clearing = objectMember(section, "storageClearing");
        Json& storage = objectMember(clearing, "storage");
        Json& date = objectMember(clearing, "date");
        // Value and unit are written as a pair, so a new number never ends up beside an old unit.
        if (sizeGiven) {
            storage["value"] = storageLimit;
            storage["unit"] = storageLimitUnit;
        }
        // Null means not given here, so an explicit false still gets through and can switch a
        // setting off. The path is tested with truthy instead, as in the folder check above, so a
        // path that skipped usableFolder is not stored either.
        if (!enabled.is_null()) section["enabled"] = enabled;
        if (truthy(path)) section["path"] = path;
        if (!deleteAfterDownload.is_null()) section["deleteAfterDownload"] = deleteAfterDownload;
        if (!filters.is_null()) section["filters"] = filters;
        if (!enableStorageClearing.is_null()) storage["enabled"] = enableStorageClearing;
        if (!enableDateClearing.is_null()) date["enabled"] = enableDateClearing;
        if (timeGiven) {
            date["value"] = storageTimeLimit;
            date["unit"] = storageTimeUnit;
        }
        // The check gets the merged section, stored members included, not just the members of this
        // request.
        checkSettings(section, constants().default_config, "app.autoDownload");
    };
    try {
        config().changeConfig(change);
    } catch (const InvalidSettingError& e) {
        request.addError(e.what());
        return;
    } catch (const StoreLimitError& e) {
        request.addError(e.what());
        return;
    }

    // The change is already stored at this point, so a failure here, such as fs::space throwing
    // for a path that does not exist, is logged and adds no error to the reply.
    try {
        const Json section = config().get("autoDownload", Json::object());
        const Json storage = section.at("storageClearing").at("storage");
        const Json value = storage.value("value", Json(0));
        const Json unit = storage.value("unit", Json(""));
        if (!value.is_number()) throw std::invalid_argument("the size limit is not a number");
        // The limit comes from the stored settings, so a request that changed only the folder is
        // measured against it too.
        const long double limit = value.get<double>() * static_cast<long double>(autoDownloader::unitFactor(
                                                            unit.is_string() ? unit.get<std::string>() : std::string()));
        const Json storedPath = section.value("path", Json(""));
        const auto space = fs::space(fs::path(storedPath.is_string() ? storedPath.get<std::string>() : std::string()));
        // Only the growth still allowed has to fit: with a limit of 10737418240 bytes and
        // 4294967296 already held, fewer than 6442450944 available bytes give the warning. A store
        // above its limit makes the difference negative, and no warning follows.
        if (static_cast<long double>(space.available) < limit - static_cast<long double>(afd->getCurrentSize())) {
            request.setResponseMember("Warnings", Json::array({freeSpaceWarning}));
        }
    } catch (const std::exception& e) {
        logger().error("Error checking storage space:", e.what());
    }
}

}  // namespace quorral
