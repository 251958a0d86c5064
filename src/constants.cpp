/*
 * Works out, once per process, the values the program takes from its surroundings: version texts,
 * file locations, service hosts and the built-in settings document. constants() gathers the system
 * name, paths and environment into ConstantsInputs, and computeConstants() derives the rest from
 * those and the files in the assets folder. The small readers turn a missing file or member into a
 * placeholder or an empty value instead of failing. unconfiguredServices() and
 * installationFileWarning() then put into words what was left unset.
 */
#include "constants.h"

#include "helpers.h"
#include "loadBuildParams.h"
#include "common/boundedFile.h"
#include "common/requestJson.h"

#include <cstdlib>
#include <stdexcept>

namespace quorral {

namespace fs = std::filesystem;

namespace {

// A file that is missing, unreadable, no regular file or larger than
// `maxBytes` counts as unreadable.
bool readWhole(const fs::path& file, std::string& out, std::size_t maxBytes = fileBounds::shortText) {
    BoundedFile read = readBoundedFile(file, maxBytes);
    // `out` is left alone on failure, so a caller's earlier value still stands.
    if (!read) return false;
    out = std::move(read.text);
    return true;
}

// A missing file gives "---", a blank one an empty text. For " 1.4\n" first is 1 and last is 3, so
// three characters, "1.4", are kept.
std::string trimmedVersion(const fs::path& assets) {
    std::string version;
    if (!readWhole(assets / "version", version)) return "---";
    const auto first = version.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos) return "";
    const auto last = version.find_last_not_of(" \t\r\n\v\f");
    return version.substr(first, last - first + 1);
}

// The commit is added only when its file can be read: "1.4" and "ab12" give "1.4.ab12", and
// without the commit file the result is "1.4".
std::string versionText(const fs::path& assets) {
    std::string version;
    if (!readWhole(assets / "version", version)) version = "---";
    std::string commit;
    if (readWhole(assets / "commitID", commit)) version += "." + commit;
    return version;
}

// The installation file holds the values that differ between installations:
// service hosts and the UI password in force until a user sets one. Nothing
// can be logged yet: a file that gives nothing leaves its reason in `problem`.
Json installationFile(const fs::path& assets, std::string& problem) {
    const fs::path file = assets / "installation.json";
    std::string text;
    if (!readWhole(file, text, fileBounds::document)) {
        // Asked only after the read has failed, to tell a file that exists but cannot be read from
        // one that is absent.
        std::error_code ec;
        problem = (fs::exists(file, ec) ? "The installation file cannot be read: " : "No installation file: ") +
                  file.string();
        return Json::object();
    }
    try {
        Json parsed = readRequestJson(text);
        // A value of another kind, such as a list, falls through to the same problem text as a
        // parse failure.
        if (parsed.is_object()) return parsed;
    } catch (const RequestJsonError&) {
    }
    problem = "The installation file is not a JSON object: " + file.string();
    return Json::object();
}

// A member that is absent or not a text gives an empty text, so a wrong kind in the file counts as
// unset and does not throw.
std::string textMember(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// appAuthor is part of the path on windows only. Systems other than windows and darwin follow the
// XDG rule.
fs::path userDataDir(const ConstantsInputs& in, const std::string& appName, const std::string& appAuthor) {
    if (in.system == "windows") return fs::path(in.localAppData) / appAuthor / appName;
    if (in.system == "darwin") return fs::path(in.home) / "Library" / "Application Support" / appName;
    // A blank XDG_DATA_HOME counts as unset: with home "/home/u" the base is then
    // "/home/u/.local/share".
    fs::path base = in.xdgDataHome.find_first_not_of(" \t\r\n") != std::string::npos
                        ? fs::path(in.xdgDataHome)
                        : fs::path(in.home) / ".local" / "share";
    return base / appName;
}

}  // namespace

Json defaultConfig(const fs::path& basePath) {
    // A braced list becomes a JSON object only when each element is a pair that starts with a
    // text; otherwise it becomes a list. Keep that shape when adding members, and write empty
    // lists as Json::array(), since empty braces would give null.
    return Json{
        {"app",
         {
             {"tcpPort", 8000},
             {"echo", true},
             {"wsEnabled", true},
             {"wsPort", 8001},
             {"pellora", true},
             {"activeUI", true},
             {"autoDownload",
              {
                  {"enabled", false},
                  {"path", (basePath / "afd").string()},
                  {"deleteAfterDownload", false},
                  {"filters", {{"fileTypes", Json::array()}, {"devices", Json::array()}, {"startDate", ""}}},
                  {"storageClearing",
                   {
                       {"storage", {{"value", 10}, {"unit", "gb"}, {"enabled", false}}},
                       {"date", {{"value", 365}, {"unit", "days"}, {"enabled", false}}},
                   }},
              }},
             {"disabledExternalLogin", false},
             {"mqtt", {{"enabled", true}, {"username", ""}, {"port", 1883}, {"host", ""}, {"ssl", false}}},
         }},
        {"ui",
         {
             {"liveView", {{"resultTypes", "LAF;LAeq;LCpeak"}}},
             {"thresholdView", {{"thresholdOrange", 45}, {"thresholdRed", 75}, {"k", 0}, {"resultType", "LAF"}}},
             {"currentTab", "thresholdViewTab"},
             {"darkMode", false},
         }},
    };
}

// Code 102 gives "1/1 Octave & Dosimeter"; a code that is not listed, such as 5, gives "unknown
// type".
std::string Constants::spectrumTypeName(long long code) const {
    for (const auto& [key, name] : spectrumtypedict) {
        if (key == code) return name;
    }
    return "unknown type";
}

// The order matters: the installation document is read before the members taken from it, and
// basePath is set before the default document and the paths built on it. Throws std::runtime_error
// when the system is not windows, darwin or linux.
Constants computeConstants(const ConstantsInputs& in) {
    Constants c;
    c.quorralVersion = versionText(in.assetsPath);
    c.installedVersion = trimmedVersion(in.assetsPath);
    c.installation = installationFile(in.assetsPath, c.installationProblem);
    c.PelloraHOST = textMember(c.installation, "pelloraHost");
    c.PelloraHOST2 = textMember(c.installation, "pelloraHost2");
    // Only a whole number from 1 to 65535 is taken, and the range is tested before the value is
    // cut to int. A port given as text, or 70000, leaves PelloraPORT at its initial value.
    if (const auto port = c.installation.find("pelloraPort");
        port != c.installation.end() && port->is_number_integer() && *port >= 1 && *port <= 65535) {
        c.PelloraPORT = port->get<int>();
    }
    c.spectrumtypedict = {{1, "Level Meter"},  {2, "1/1 Octave"},  {3, "1/3 Octave"},
                          {4, "Dosimeter"},    {6, "FFT"},         {15, "1/6 Octave"},
                          {16, "1/12 Octave"}, {102, "1/1 Octave & Dosimeter"},
                          {103, "1/3 Octave & Dosimeter"},         {8, "RT60"},
                          {18, "Ground vibration"},                {19, "STIPA"}};

    if (in.system == "windows" || in.system == "darwin") {
        c.basePath = userDataDir(in, c.APP_NAME, c.APP_AUTHOR);
    } else if (in.system == "linux") {
        // An executable at /opt/q/app gives /opt/q, so the settings files lie beside it and the
        // default download path is /opt/q/afd.
        c.basePath = in.executable.parent_path();
    } else {
        throw std::runtime_error("Unsupported system: " + in.system);
    }
    c.default_config = defaultConfig(c.basePath);
    // Taken from the user's data directory on linux too, so there it does not lie under basePath.
    c.update_path = userDataDir(in, c.APP_NAME, c.APP_AUTHOR) / "update";
    c.websocketPath = c.basePath / "websocketConfig.json";
    c.mqttPath = c.basePath / "mqttConfig.json";
    c.passwordPath = c.basePath / "password";
    c.mqttpasswordPath = c.basePath / "mqttp";
    c.mqttmqttkeyfilePath = c.basePath / "mqttkeyfile";
    c.mqttmqttcertfilePath = c.basePath / "mqttcertfile";
    c.mqttmqttca_certPath = c.basePath / "mqttca_cert";
    c.defaultPassword = textMember(c.installation, "defaultPassword");
    c.updateServerURL = textMember(c.installation, "updateServerURL");
    c.GX580Serial = in.gx580Serial;
    c.loggingConfig = {{"readWrite", true}, {"Pellora", false}, {"interpreting", true},
                       {"connection", true}, {"afd", true},      {"general", true}};
    return c;
}

// Gives one line for each unset service, in the order of the table, and an empty list when all are
// set. publicIpService is read straight from the installation document.
std::vector<std::string> unconfiguredServices(const Constants& c) {
    const std::pair<bool, const char*> services[] = {
        {c.updateServerURL.empty(), "updateServerURL is not set: updates are not checked"},
        {c.PelloraHOST.empty(), "pelloraHost is not set: no cloud link is made"},
        {c.PelloraHOST2.empty(), "pelloraHost2 is not set: no cloud link is made for the types 342 and 346"},
        {textMember(c.installation, "publicIpService").empty(),
         "publicIpService is not set: the main page shows the public address as unknown"},
    };
    std::vector<std::string> lines;
    for (const auto& [unset, line] : services) {
        if (unset) lines.emplace_back(line);
    }
    return lines;
}

// An empty text means there is nothing to warn about. Otherwise the reason is followed by what it
// entails, as the default password and the service hosts come from that file.
std::string installationFileWarning(const Constants& c) {
    if (c.installationProblem.empty()) return "";
    return c.installationProblem +
           " (no default password: no login until a password file exists; no outside services)";
}

// The environment is read on the first call only, so later changes to it have no effect. If
// computeConstants() throws, the static stays unset and the next call tries again.
const Constants& constants() {
    static const Constants instance = [] {
        auto env = [](const char* name) {
            // getenv gives null for an unset variable, from which no std::string may be built;
            // unset and empty thus look the same from here on.
            const char* value = std::getenv(name);
            return std::string(value ? value : "");
        };
        ConstantsInputs in;
        in.system = buildParams().system;
        in.assetsPath = getAssetsPath();
        in.executable = executableFile();
        in.home = env("HOME");
        in.localAppData = env("LOCALAPPDATA");
        in.xdgDataHome = env("XDG_DATA_HOME");
        in.gx580Serial = get_env_variable("GX580_SERIAL");
        return computeConstants(in);
    }();
    return instance;
}

}  // namespace quorral
