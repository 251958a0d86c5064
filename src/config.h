#pragma once
// The settings store: the settings document (config.json) merged over the
// built-in document, and the stored WebSocket channels and MQTT topics
// (websocketConfig.json, mqttConfig.json). Readers always see a whole
// document; saves of one file never interleave.
#include "json.h"

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

namespace quorral {

// Merges b over a: b wins wherever both sides do not hold objects; objects
// are merged member by member. Neither argument is changed.
Json deep_merge(const Json& a, const Json& b);

struct ConfigPaths {
    std::filesystem::path base_path;
    std::filesystem::path websocketPath;
    std::filesystem::path mqttPath;
};

class Config {
public:
    // Reads config.json, mqttConfig.json and websocketConfig.json, in this
    // order; writes nothing. requestRestart is called when a new document
    // changes the "app" section.
    Config(ConfigPaths paths, Json defaultConfig, std::function<void()> requestRestart);

    // A member of the live "app" section; a member it lacks comes from the
    // built-in document with a warning, else `fallback` is returned.
    Json get(const std::string& key, const Json& fallback = nullptr) const;

    Json configData() const;
    // Replaces the whole document without a restart check; the caller saves.
    void setConfigData(Json document);
    // Changes the live document in place under the store's lock; the caller saves.
    void editConfigData(const std::function<void(Json&)>& edit);

    void set_new_config(Json newConfig);
    bool _restart_check(const Json& newConfig) const;
    void save_config();
    void set_default();

    Json getWebsocket() const;
    Json getMqtt() const;
    void setWebsocket(const Json& data, const std::string& channel = "main");
    void setMqtt(const Json& data, const std::string& channel = "main");
    bool hasWebsocket(const std::string& channel) const;
    bool hasMqtt(const std::string& channel) const;
    // Remove a channel from its container; the caller then saves.
    void removeWebsocket(const std::string& channel);
    void removeMqtt(const std::string& channel);
    void saveWebsocket();
    void saveMqtt();

    const std::filesystem::path& cfg_path() const { return cfg_path_; }

private:
    Json _load_config() const;
    Json loadContainer(const std::filesystem::path& file, bool olderFormIsOneChannel) const;
    void writeFile(const std::filesystem::path& file, const Json& document);
    static Json withoutVersion(const Json& container);

    ConfigPaths paths_;
    std::filesystem::path cfg_path_;
    Json default_config;
    std::function<void()> requestRestart_;

    mutable std::mutex dataMutex_;
    std::mutex saveMutex_;
    Json config_data;
    Json mqtt;
    Json websocket;
};

// The process-wide settings store.
Config& config();

}  // namespace quorral
