/*
 * Loads the settings document and the two channel containers into memory, hands out copies of
 * them, and writes changes back to their files. Loading merges the stored settings over the
 * built-in ones and replaces unusable files by defaults with an error line. dataMutex_ guards the
 * three documents in memory, and saveMutex_ lets one save run at a time. Where both are needed,
 * saveMutex_ is taken first; the reverse order could deadlock. Changes that go through storeConfig
 * or setChannel reach the file before memory, so a failed write leaves memory as it was.
 */
#include "config.h"

#include "FinishProgramManager.h"
#include "common/mapNotation.h"
#include "common/secretMask.h"
#include "common/atomicFile.h"
#include "common/boundedFile.h"
#include "constants.h"
#include "common/jsonText.h"
#include "logger.h"
#include "common/movedAside.h"
#include "common/requestJson.h"
#include "settingsCheck.h"
#include "common/truthy.h"
#include "common/valueText.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace quorral {

namespace fs = std::filesystem;

namespace {

// The limit itself is allowed: 32 levels pass, 33 throw. `what` opens the error text, so it must
// read as the start of a sentence.
void checkDepth(const Json& value, const std::string& what) {
    if (nestingDepth(value) > StoreLimits::maxDepth) {
        throw StoreLimitError(what + " is nested more than " + std::to_string(StoreLimits::maxDepth) + " levels deep");
    }
}

// The text of a stored file; StoreLimitError when it would be too large.
std::string storedText(const Json& document, const fs::path& file, const std::string& what) {
    // The size is measured on the very text that goes to the file: 1048576 bytes still pass, one
    // more is refused.
    std::string text = fileText(document);
    if (text.size() > StoreLimits::maxFileBytes) {
        throw StoreLimitError(what + " would make " + file.filename().string() + " larger than " +
                              std::to_string(StoreLimits::maxFileBytes) + " bytes");
    }
    return text;
}

std::string settingsText(const Json& document, const fs::path& file) {
    const std::string what = "The settings document";
    checkDepth(document, what);
    return storedText(document, file, what);
}

// Reads and parses a stored JSON object; the failure text says why it could
// not. A file larger than the store keeps, one that is no regular file (a
// FIFO or a device would never end, or block the start), or one that the
// reader refuses as too deep or too large, fails with StoreLimitError; the
// caller checks the depth of what it keeps.
Json readJsonObject(const fs::path& file) {
    BoundedFile stored = readBoundedFile(file, StoreLimits::maxFileBytes);
    switch (stored.outcome) {
        case BoundedFile::Outcome::read: break;
        // These two end in a plain runtime_error, not StoreLimitError, so the loaders leave the
        // file where it is.
        case BoundedFile::Outcome::missing:
        case BoundedFile::Outcome::unreadable:
            throw std::runtime_error("[Errno " + std::to_string(stored.error) + "] " + std::strerror(stored.error) +
                                     ": '" + file.string() + "'");
        case BoundedFile::Outcome::notRegular:
        case BoundedFile::Outcome::tooLarge:
            throw StoreLimitError("the file is " + stored.reason(StoreLimits::maxFileBytes));
    }
    Json parsed;
    try {
        parsed = readRequestJson(stored.text);
    } catch (const RequestJsonLimitError& e) {
        // Passed on as StoreLimitError so that the loaders move the file aside.
        throw StoreLimitError(e.what());
    }
    if (!parsed.is_object()) throw std::runtime_error("the top-level JSON value is not an object");
    return parsed;
}

// The end of the error line of a stored file beyond the limits, which is
// moved aside.
std::string movedAsideText(const fs::path& file, const StoreLimitError& why) {
    // A failed move only changes the text of the error line, so loading still goes on with the
    // built-in values.
    try {
        return std::string(why.what()) + "; moved it to " + moveAside(file).string();
    } catch (const std::exception& e) {
        return std::string(why.what()) + "; it could not be moved aside: " + e.what();
    }
}

}  // namespace

// Starts from a copy of a and recurses only where both sides hold an object. Merging {"x":{"q":3}}
// over {"x":{"p":1,"q":2}} gives {"x":{"p":1,"q":3}}. Members found only in a stay, which is how a
// stored file that lacks a setting gets the built-in one.
Json deep_merge(const Json& a, const Json& b) {
    Json result = a;
    for (auto it = b.begin(); it != b.end(); ++it) {
        auto existing = result.find(it.key());
        if (existing != result.end() && existing->is_object() && it->is_object()) {
            *existing = deep_merge(*existing, *it);
        } else {
            // Lists are replaced whole, not joined, and a null in b replaces the value in a.
            result[it.key()] = *it;
        }
    }
    return result;
}

// paths_ is declared before cfg_path_ and so is set first. The body uses the members because the
// parameters have been moved from. No lock is taken, since no other thread can know the object
// yet.
Config::Config(ConfigPaths paths, Json defaultConfig, std::function<void()> requestRestart)
    : paths_(std::move(paths)),
      cfg_path_(paths_.base_path / "config.json"),
      default_config(std::move(defaultConfig)),
      requestRestart_(std::move(requestRestart)) {
    config_data = deep_merge(default_config, _load_config());
    // Repairs reach only the document in memory; the file keeps the bad value until the next save.
    for (const auto& path : repairSettings(config_data, default_config)) {
        logger().warning("The stored setting " + path +
                         " has the wrong kind or is out of range; using the built-in value");
    }
    mqtt = loadContainer(paths_.mqttPath, false);
    websocket = loadContainer(paths_.websocketPath, true);
}

// On failure the constructor merges the built-in document over itself, which leaves it unchanged.
Json Config::_load_config() const {
    try {
        Json document = readJsonObject(cfg_path_);
        checkDepth(document, "The settings document");
        // StoreLimitError derives from std::runtime_error, so its handler must come before the
        // general one, or files beyond the limits would not be moved aside.
        return document;
    } catch (const StoreLimitError& e) {
        logger().error("Error loading config " + movedAsideText(cfg_path_, e) + ". Using defaults.");
        return default_config;
    } catch (const std::exception& e) {
        logger().error(std::string("Error loading config ") + e.what() + ". Using defaults.");
        return default_config;
    }
}

// The result is an object with a version member in every case: a file that is missing or fails to
// load gives the version alone.
Json Config::loadContainer(const fs::path& file, bool olderFormIsOneChannel) const {
    Json container = Json::object();
    std::error_code ec;
    if (fs::exists(file, ec)) {
        try {
            Json parsed = readJsonObject(file);
            auto version = parsed.find("version");
            // An absent or falsy version marks the older form. With olderFormIsOneChannel set,
            // {"a":1} becomes {"main":{"a":1}}; without it the members are kept as they are.
            const bool empty = version == parsed.end() || !truthy(*version);
            if (olderFormIsOneChannel && empty) {
                container = Json{{"main", parsed}};
            } else {
                container = std::move(parsed);
            }
            // Checked member by member, so the container's own level does not count toward the
            // limit.
            for (const auto& [name, definition] : container.items()) {
                checkDepth(definition, "The definition of " + name);
            }
        } catch (const StoreLimitError& e) {
            logger().error("Error loading " + file.string() + ": " + movedAsideText(file, e));
            container = Json::object();
        } catch (const std::exception& e) {
            logger().error(e.what());
            container = Json::object();
        }
    }
    container["version"] = "1.0.0";
    return container;
}

// Returns copies, so the result stays valid after the lock is let go. A live member stored as null
// counts as found: the caller gets null, not the fallback.
Json Config::get(const std::string& key, const Json& fallback) const {
    {
        std::lock_guard lock(dataMutex_);
        auto app = config_data.find("app");
        if (app != config_data.end() && app->is_object()) {
            auto it = app->find(key);
            if (it != app->end()) return *it;
        }
    }
    // No lock is needed, as default_config does not change after construction. It must hold an
    // "app" member, because operator[] on a const document does not add a missing one.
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

// `edit` runs with dataMutex_ held and must not call store methods that take it, since std::mutex
// is not recursive. If it throws midway, the changes made so far stay.
void Config::editConfigData(const std::function<void(Json&)>& edit) {
    std::lock_guard lock(dataMutex_);
    edit(config_data);
}

// A missing "app" on either side counts as a change. It compares with the live document, so it
// must run before the new one is stored.
bool Config::_restart_check(const Json& newConfig) const {
    auto app = newConfig.find("app");
    if (app == newConfig.end()) return true;
    std::lock_guard lock(dataMutex_);
    auto live = config_data.find("app");
    if (live == config_data.end()) return true;
    // Compared by value; member order does not count.
    return nlohmann::json(*app) != nlohmann::json(*live);
}

void Config::storeConfig(Json document) {
    replaceFileAtomically(cfg_path_, settingsText(document, cfg_path_));
    setConfigData(std::move(document));
    logger().info("Saved config to file");
}

// saveMutex_ is held from the copy to the store, so two calls cannot start from the same document
// and lose one another's edit. `edit` runs without dataMutex_, so it may read the store, but it
// must not save through it.
void Config::changeConfig(const std::function<void(Json&)>& edit) {
    std::lock_guard saving(saveMutex_);
    Json document = configData();
    edit(document);
    storeConfig(std::move(document));
}

bool Config::installConfig(Json newConfig) {
    std::lock_guard saving(saveMutex_);
    const bool restart = _restart_check(newConfig);
    storeConfig(std::move(newConfig));
    logger().info(std::string("Restart needed ") + (restart ? "True" : "False"));
    return restart;
}

void Config::set_new_config(Json newConfig) {
    // installConfig has let saveMutex_ go by now, so the callback may itself save. An empty
    // callback is skipped.
    if (installConfig(std::move(newConfig)) && requestRestart_) requestRestart_();
}

// Passes a copy, so the built-in document stays intact. A restart follows only if the live "app"
// section differs from the built-in one.
void Config::set_default() { set_new_config(default_config); }

void Config::save_config() {
    // The text is taken under the save lock, so the last save writes the
    // latest document.
    std::lock_guard saving(saveMutex_);
    std::string text;
    {
        std::lock_guard lock(dataMutex_);
        text = settingsText(config_data, cfg_path_);
    }
    // Written after dataMutex_ is let go, so readers do not wait for the disk.
    replaceFileAtomically(cfg_path_, text);
    logger().info("Saved config to file");
}

// `container` refers to a live member, so it is read only under dataMutex_; callers pass the
// reference without locking.
void Config::writeContainer(const fs::path& file, const Json& container) {
    std::lock_guard saving(saveMutex_);
    std::string text;
    {
        std::lock_guard lock(dataMutex_);
        text = storedText(container, file, "The stored channels");
    }
    replaceFileAtomically(file, text);
}

void Config::setChannel(Json& container, const fs::path& file, const char* what, const Json& data,
                        const std::string& channel) {
    std::lock_guard saving(saveMutex_);
    checkDepth(data, what);
    Json changed;
    {
        std::lock_guard lock(dataMutex_);
        changed = container;
    }
    changed[channel] = data;
    replaceFileAtomically(file, storedText(changed, file, what));
    std::lock_guard lock(dataMutex_);
    // Only this member is set, not the whole copy, so a channel that another thread removed during
    // the write does not come back in memory.
    container[channel] = data;
}

// The version member describes the container and is not a channel; the has and remove methods pass
// over it too.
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
        // Held because the log line reads the container, and let go before setChannel, which takes
        // saveMutex_ and then this lock again.
        std::lock_guard lock(dataMutex_);
        logger().info("setting websocket", maskedSecrets(data), "for channel", channel, "current config",
                      maskedSecrets(websocket));
    }
    setChannel(websocket, paths_.websocketPath, "The channel definition", data, channel);
    logger().info("save Websocket config");
}

void Config::setMqtt(const Json& data, const std::string& channel) {
    {
        std::lock_guard lock(dataMutex_);
        logger().info("setting mqtt", maskedSecrets(data), "for channel", channel, "current config",
                      maskedSecrets(mqtt));
    }
    setChannel(mqtt, paths_.mqttPath, "The topic definition", data, channel);
    logger().info("save mqtt config");
}

// Removing an unknown channel is no error: erasing an absent key does nothing.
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
    writeContainer(paths_.websocketPath, websocket);
    logger().info("save Websocket config");
}

void Config::saveMqtt() {
    writeContainer(paths_.mqttPath, mqtt);
    logger().info("save mqtt config");
}

// Built on the first call, while concurrent callers wait until it is ready. The object is never
// deleted, so the reference stays valid until the process ends.
Config& config() {
    static Config* instance = [] {
        const auto& c = constants();
        auto* made = new Config(ConfigPaths{c.basePath, c.websocketPath, c.mqttPath}, c.default_config,
                                [] { finishProgramManager().request_restart(); });
        // Goes through `made`, as calling config() here would re-enter its own initialiser.
        // defaultConfig() has no logCategories, so without a stored one get() returns null and
        // nothing is switched.
        switchLogCategories(made->get("logCategories"));
        return made;
    }();
    return *instance;
}

void switchLogCategories(const Json& switches) {
    if (switches.is_null()) return;
    if (!switches.is_object()) {
        logger().warning("The setting logCategories is not an object of categories; the built-in ones apply");
        return;
    }
    for (const auto& [name, on] : switches.items()) {
        // The kind is tested first, since get<bool>() throws on other kinds. A bad entry does not
        // stop the rest: with {"readWrite":false,"afd":1} the first goes to the logger and the
        // second draws a warning.
        if (!on.is_boolean() || !logger().switchCategory(name, on.get<bool>())) {
            logger().warning("The log category " + name + " in logCategories is unknown or not true or false; ignored");
        }
    }
}

}  // namespace quorral
