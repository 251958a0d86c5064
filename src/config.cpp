#include "config.h"

#include "FinishProgramManager.h"
#include "UserInterface/mapNotation.h"
#include "atomicFile.h"
#include "constants.h"
#include "jsonText.h"
#include "logger.h"
#include "valueRules.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quorral {

namespace fs = std::filesystem;

namespace {

// Reads and parses a JSON file; the failure text says why it could not.
Json readJsonObject(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw std::runtime_error("[Errno " + std::to_string(errno) + "] " + std::strerror(errno) + ": '" +
                                 file.string() + "'");
    }
    std::ostringstream text;
    text << in.rdbuf();
    Json parsed = parseJson(text.str());
    if (!parsed.is_object()) throw std::runtime_error("the top-level JSON value is not an object");
    return parsed;
}

}  // namespace

Json deep_merge(const Json& a, const Json& b) {
    Json result = a;
    for (auto it = b.begin(); it != b.end(); ++it) {
        auto existing = result.find(it.key());
        if (existing != result.end() && existing->is_object() && it->is_object()) {
            *existing = deep_merge(*existing, *it);
        } else {
            result[it.key()] = *it;
        }
    }
    return result;
}

Config::Config(ConfigPaths paths, Json defaultConfig, std::function<void()> requestRestart)
    : paths_(std::move(paths)),
      cfg_path_(paths_.base_path / "config.json"),
      default_config(std::move(defaultConfig)),
      requestRestart_(std::move(requestRestart)) {
    config_data = deep_merge(default_config, _load_config());
    mqtt = loadContainer(paths_.mqttPath, false);
    websocket = loadContainer(paths_.websocketPath, true);
}

Json Config::_load_config() const {
    try {
        return readJsonObject(cfg_path_);
    } catch (const std::exception& e) {
        logger().error(std::string("Error loading config ") + e.what() + ". Using defaults.");
        return default_config;
    }
}

Json Config::loadContainer(const fs::path& file, bool olderFormIsOneChannel) const {
    Json container = Json::object();
    std::error_code ec;
    if (fs::exists(file, ec)) {
        try {
            Json parsed = readJsonObject(file);
            auto version = parsed.find("version");
            const bool empty = version == parsed.end() || !truthy(*version);
            if (olderFormIsOneChannel && empty) {
                container = Json{{"main", parsed}};
            } else {
                container = std::move(parsed);
            }
        } catch (const std::exception& e) {
            logger().error(e.what());
            container = Json::object();
        }
    }
    container["version"] = "1.0.0";
    return container;
}

Json Config::get(const std::string& key, const Json& fallback) const {
    {
        std::lock_guard lock(dataMutex_);
        auto app = config_data.find("app");
        if (app != config_data.end() && app->is_object()) {
            auto it = app->find(key);
            if (it != app->end()) return *it;
        }
    }
    auto builtIn = default_config["app"].find(key);
    if (builtIn != default_config["app"].end()) {
        logger().warning("using default config for " + key + " -> " + valueText(*builtIn, mapNotation));
        return *builtIn;
    }
    return fallback;
}

Json Config::configData() const {
    std::lock_guard lock(dataMutex_);
    return config_data;
}

void Config::setConfigData(Json document) {
    std::lock_guard lock(dataMutex_);
    config_data = std::move(document);
}

void Config::editConfigData(const std::function<void(Json&)>& edit) {
    std::lock_guard lock(dataMutex_);
    edit(config_data);
}

bool Config::_restart_check(const Json& newConfig) const {
    auto app = newConfig.find("app");
    if (app == newConfig.end()) return true;
    std::lock_guard lock(dataMutex_);
    auto live = config_data.find("app");
    if (live == config_data.end()) return true;
    // Compared by value; member order does not count.
    return nlohmann::json(*app) != nlohmann::json(*live);
}

void Config::set_new_config(Json newConfig) {
    const bool restart = _restart_check(newConfig);
    setConfigData(std::move(newConfig));
    save_config();
    logger().info(std::string("Restart needed ") + (restart ? "True" : "False"));
    if (restart && requestRestart_) requestRestart_();
}

void Config::set_default() { set_new_config(default_config); }

void Config::save_config() {
    writeFile(cfg_path_, config_data);
    logger().info("Saved config to file");
}

void Config::writeFile(const fs::path& file, const Json& document) {
    // The copy is taken under the save lock, so the last save writes the
    // latest document.
    std::lock_guard saving(saveMutex_);
    std::string text;
    {
        std::lock_guard lock(dataMutex_);
        text = fileText(document);
    }
    replaceFileAtomically(file, text);
}

Json Config::withoutVersion(const Json& container) {
    Json out = Json::object();
    for (auto it = container.begin(); it != container.end(); ++it) {
        if (it.key() != "version") out[it.key()] = *it;
    }
    return out;
}

Json Config::getWebsocket() const {
    std::lock_guard lock(dataMutex_);
    return withoutVersion(websocket);
}

Json Config::getMqtt() const {
    std::lock_guard lock(dataMutex_);
    return withoutVersion(mqtt);
}

bool Config::hasWebsocket(const std::string& channel) const {
    std::lock_guard lock(dataMutex_);
    return channel != "version" && websocket.contains(channel);
}

bool Config::hasMqtt(const std::string& channel) const {
    std::lock_guard lock(dataMutex_);
    return channel != "version" && mqtt.contains(channel);
}

void Config::setWebsocket(const Json& data, const std::string& channel) {
    {
        std::lock_guard lock(dataMutex_);
        logger().info("setting websocket", data, "for channel", channel, "current config", websocket);
        websocket[channel] = data;
    }
    saveWebsocket();
}

void Config::setMqtt(const Json& data, const std::string& channel) {
    {
        std::lock_guard lock(dataMutex_);
        logger().info("setting mqtt", data, "for channel", channel, "current config", mqtt);
        mqtt[channel] = data;
    }
    saveMqtt();
}

void Config::removeWebsocket(const std::string& channel) {
    if (channel == "version") return;
    std::lock_guard lock(dataMutex_);
    websocket.erase(channel);
}

void Config::removeMqtt(const std::string& channel) {
    if (channel == "version") return;
    std::lock_guard lock(dataMutex_);
    mqtt.erase(channel);
}

void Config::saveWebsocket() {
    writeFile(paths_.websocketPath, websocket);
    logger().info("save Websocket config");
}

void Config::saveMqtt() {
    writeFile(paths_.mqttPath, mqtt);
    logger().info("save mqtt config");
}

Config& config() {
    static Config* instance = [] {
        const auto& c = constants();
        return new Config(ConfigPaths{c.basePath, c.websocketPath, c.mqttPath}, c.default_config,
                          [] { finishProgramManager().request_restart(); });
    }();
    return *instance;
}

}  // namespace quorral
