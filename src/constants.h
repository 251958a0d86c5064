#pragma once
// Process-wide fixed values, computed once at start: version text, data
// directory and the files under it, the built-in settings document, the
// installation's hosts and default password, and the log category switches.
#include "common/json.h"

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quorral {

struct Constants {
    std::string quorralVersion;
    // The installed version alone, as the update check compares it: the
    // text of the asset file "version" with white space around it removed
    // ("---" when it cannot be read); the commit text is not part of it.
    std::string installedVersion;
    bool devPellora = false;
    std::string PelloraHOST;
    std::string PelloraHOST2;  // the cloud host for instrument types 342 and 346
    int PelloraPORT = 8006;  // the installation's "pelloraPort" when it gives one
    std::vector<std::pair<int, std::string>> spectrumtypedict;
    std::string APP_NAME = "Quorral";
    std::string APP_AUTHOR = "Ludmere";
    std::filesystem::path basePath;
    Json default_config;
    std::filesystem::path update_path;
    std::filesystem::path websocketPath;
    std::filesystem::path mqttPath;
    std::filesystem::path passwordPath;
    std::filesystem::path mqttpasswordPath;
    std::filesystem::path mqttmqttkeyfilePath;
    std::filesystem::path mqttmqttcertfilePath;
    std::filesystem::path mqttmqttca_certPath;
    std::string defaultPassword;
    int webSocketMaxClients = 20;
    std::string updateServerURL;
    std::string GX580Serial;
    std::map<std::string, bool, std::less<>> loggingConfig;
    // The whole installation file, for settings that later parts read.
    Json installation;
    // Why the installation file gave nothing: empty when it was read;
    // otherwise the warning that start-up logs once the log is open.
    std::string installationProblem;

    // The measurement function name of a code, "unknown type" when unknown.
    std::string spectrumTypeName(long long code) const;
};

// What the computation reads of the running machine.
struct ConstantsInputs {
    std::string system;                     // "linux", "darwin", "windows", ...
    std::filesystem::path assetsPath;       // version, commitID, installation.json
    std::filesystem::path executable;       // the running program, links resolved (Linux data directory)
    std::string home;                       // the user's home folder
    std::string localAppData;               // Windows: LOCALAPPDATA
    std::string xdgDataHome;                // Linux: XDG_DATA_HOME
    std::string gx580Serial;                // the gateway box's serial, empty elsewhere
};

// Throws std::runtime_error("Unsupported system: <name>") for other systems.
Constants computeConstants(const ConstantsInputs& in);

// The built-in settings document with the default download folder.
Json defaultConfig(const std::filesystem::path& basePath);

// The outside services that the installation leaves unset (an empty
// setting means "not configured"): one line for each, naming the setting
// and what does not happen, as start-up logs them once.
std::vector<std::string> unconfiguredServices(const Constants& c);

// The warning about the installation file that start-up logs (its path and
// what goes missing), empty when the file was read.
std::string installationFileWarning(const Constants& c);

// The process-wide values, computed on first use from the running machine.
const Constants& constants();

}  // namespace quorral
