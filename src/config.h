#pragma once
// The settings store: the settings document (config.json) merged over the
// built-in document, and the stored WebSocket channels and MQTT topics
// (websocketConfig.json, mqttConfig.json). Readers always see a whole
// document; saves of one file never interleave.
//
// What the store keeps is bounded (StoreLimits): a document, channel or
// topic beyond the bounds is refused before anything changes, and a stored
// file beyond them is moved aside at start ("<file>.damaged-<time>") with
// an error line, the built-in values taking its place. A stored setting of
// the wrong kind or outside its range (settingsCheck.h) is replaced by the
// built-in value at start, with a warning.
#include "common/json.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>

namespace quorral {

struct StoreLimits {
    // Objects and arrays open at once in a settings document, or in one
    // channel or topic definition.
    static constexpr std::size_t maxDepth = 32;
    // Bytes of one stored file as written.
    static constexpr std::size_t maxFileBytes = 1024 * 1024;
};

// A document or definition beyond StoreLimits; the text is for the client.
class StoreLimitError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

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
    // Applies `edit` to a copy of the live document, writes the copy and
    // only then puts it in force. When `edit` throws, the copy is beyond
    // StoreLimits (StoreLimitError) or the file cannot be written, the
    // failure goes to the caller and the live document and the file stay as
    // they were.
    void changeConfig(const std::function<void(Json&)>& edit);

    // Puts a new whole document in force as changeConfig does (the same
    // failures leave everything as it was), then logs "Restart needed" and
    // returns whether its "app" section differs from the one it replaced.
    bool installConfig(Json newConfig);
    // installConfig, then the restart when one is needed.
    void set_new_config(Json newConfig);
    bool _restart_check(const Json& newConfig) const;
    // Writes the live document (StoreLimitError beyond StoreLimits).
    void save_config();
    void set_default();

    Json getWebsocket() const;
    Json getMqtt() const;
    // Store a channel or topic and write its file. A definition beyond
    // StoreLimits (StoreLimitError) or a file that cannot be written leaves
    // the container and the file as they were.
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
    // Under saveMutex_: writes `document` and then puts it in force.
    void storeConfig(Json document);
    // Stores one channel or topic into `container` (websocket or mqtt).
    void setChannel(Json& container, const std::filesystem::path& file, const char* what, const Json& data,
                    const std::string& channel);
    void writeContainer(const std::filesystem::path& file, const Json& container);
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

// Switches the log categories as the "app" member "logCategories" of the
// settings says: an object of category names and true or false, such as
// {"readWrite": false}. config() applies it once, when the store is made,
// so a change takes effect with the restart that a change of "app" brings.
// A name the logger does not know, or a value that is not true or false, is
// ignored with a warning; null (no such member) changes nothing.
void switchLogCategories(const Json& switches);

}  // namespace quorral
