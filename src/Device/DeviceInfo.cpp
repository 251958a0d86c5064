#include "Device/DeviceInfo.h"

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
            if (named != entry->end() && named->is_string()) found = named->get<std::string>();
        }
    }
    return found.empty() ? "KV " + type : found;
}

DeviceInfo makeDeviceInfo(const Json& typeMap, std::string serial, std::string type, std::string subtype) {
    DeviceInfo info;
    info.name = deviceDisplayName(typeMap, type, subtype);
    info.serial = std::move(serial);
    info.type = std::move(type);
    info.subtype = std::move(subtype);
    return info;
}

}  // namespace quorral
