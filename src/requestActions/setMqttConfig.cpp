#include "requestActions/setMqttConfig.h"

#include "FinishProgramManager.h"
#include "dispatch/ClientCommand.h"
#include "dispatch/Request.h"
#include "common/mapNotation.h"
#include "common/atomicFile.h"
#include "config.h"
#include "constants.h"
#include "logger.h"
#include "settingsCheck.h"
#include "common/base64.h"

#include <algorithm>
#include <array>
#include <utility>

namespace quorral {

namespace fs = std::filesystem;

namespace {

constexpr fs::perms ownerOnly = fs::perms::owner_read | fs::perms::owner_write;
constexpr std::array<const char*, 5> settingKeys = {"enabled", "username", "port", "host", "ssl"};

Json given(const Json& params, const char* key) {
    const auto found = params.find(key);
    return found == params.end() ? Json() : *found;
}

}  // namespace

setMqttConfigAction::setMqttConfigAction(std::function<void()> restart)
    : Action("requestActions.setMqttConfig.setMqttConfigAction"), restart_(std::move(restart)) {
    name = "setMqttConfig";
    restartsGateway = true;
    setTokenRequire(EtokenRequireLevel::requireOnAccessPoint);
    if (!restart_) restart_ = [] { finishProgramManager().restartAfter(restartDelay); };
}

void setMqttConfigAction::execute(Request& request, const ActionArgs&) {
    const Json params = commandParams(request.command());
    const auto& c = constants();
    Json record = Json::object();
    for (const char* key : settingKeys) {
        const Json value = given(params, key);
        if (!value.is_null()) record[key] = value;
    }
    const auto merge = [&record, &c](Json& document) {
        document = deep_merge(document, Json{{"app", {{"mqtt", record}}}});
        checkSettings(document["app"]["mqtt"], c.default_config, "app.mqtt");
    };
    // A value the next start would not take is refused before anything is
    // written.
    try {
        Json preview = config().configData();
        merge(preview);
    } catch (const InvalidSettingError& e) {
        request.addError(e.what());
        return;
    }

    if (const Json password = given(params, "password"); !password.is_null()) {
        replaceFileAtomically(c.mqttpasswordPath, password.get<std::string>(), ownerOnly);
    }

    const std::array<std::pair<const char*, const fs::path*>, 3> files = {{
        {"caCert", &c.mqttmqttca_certPath},
        {"certFile", &c.mqttmqttcertfilePath},
        {"keyFile", &c.mqttmqttkeyfilePath},
    }};
    const bool anyFile = std::any_of(files.begin(), files.end(),
                                     [&params](const auto& file) { return !given(params, file.first).is_null(); });
    // Any setting or file given is saved and taken up by the restart, also
    // when it equals the live value: a password sent with it is then used.
    if (!anyFile && record.empty()) return;

    // Each file in turn, decoded right before it is written: one that does
    // not decode fails the request with the files before it replaced and
    // its own and the later ones as they were.
    for (const auto& [key, path] : files) {
        const Json value = given(params, key);
        if (value.is_null()) continue;
        const auto bytes = base64Decode(value.get<std::string>());
        replaceFileAtomically(*path, std::string(bytes.begin(), bytes.end()), ownerOnly);
    }
    logger().info("update mqqt config with", mapNotation(record));
    config().changeConfig(merge);
    logger().info("after mqqt update", mapNotation(config().configData()));
    restart_();
}

}  // namespace quorral
