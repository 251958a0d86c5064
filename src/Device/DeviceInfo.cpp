/*
 * Builds an instrument's identity record by turning its type and subtype codes into a display name
 * through a JSON table. The table is loaded once per process and shared; the overload without a
 * table argument fetches it and hands on to the one that takes it. An unreadable or misshapen
 * table raises an error, while a code that is merely unknown falls back to a generic name.
 */
#include "Device/DeviceInfo.h"

#include "helpers.h"
#include "common/boundedFile.h"
#include "common/requestJson.h"

#include <stdexcept>
#include <utility>

namespace quorral {

std::string deviceDisplayName(const Json& typeMap, const std::string& type, const std::string& subtype) {
    std::string found;
    if (typeMap.is_object()) {
        const auto entry = typeMap.find(type);
        if (entry != typeMap.end()) {
            if (!entry->is_object()) throw std::runtime_error("display-name entry of type " + type + " is not an object");
            const auto named = entry->find(subtype);
            // A subtype whose value is not a string counts as missing, so it takes the fallback
            // name instead of raising an error.
            if (named != entry->end() && named->is_string()) found = named->get<std::string>();
        }
    }
    return found.empty() ? "KV " + type : found;
}

DeviceInfo makeDeviceInfo(const Json& typeMap, std::string serial, std::string type, std::string subtype) {
    DeviceInfo info;
    // The lookup has to come before the moves below, which leave type and subtype without
    // dependable contents.
    info.name = deviceDisplayName(typeMap, type, subtype);
    info.serial = std::move(serial);
    info.type = std::move(type);
    info.subtype = std::move(subtype);
    return info;
}

Json loadTypeMap(const std::filesystem::path& file) {
    const BoundedFile text = readBoundedFile(file, fileBounds::document);
    if (!text) {
        throw std::runtime_error("cannot read the display-name table " + file.string() + ": " +
                                 text.reason(fileBounds::document));
    }
    Json table;
    try {
        table = readRequestJson(text.text);
    } catch (const std::exception& e) {
        throw std::runtime_error("the display-name table " + file.string() + " is not valid JSON: " + e.what());
    }
    if (!table.is_object()) throw std::runtime_error("the display-name table " + file.string() + " is not a JSON object");
    return table;
}

const Json& deviceTypeMap() {
    // Initialisation of a local static is thread-safe. If loading throws, the static stays
    // uninitialised and the next call tries again.
    static const Json table = loadTypeMap(getAssetsPath() / typeMapFileName);
    return table;
}

DeviceInfo makeDeviceInfo(std::string serial, std::string type, std::string subtype) {
    return makeDeviceInfo(deviceTypeMap(), std::move(serial), std::move(type), std::move(subtype));
}

}  // namespace quorral
