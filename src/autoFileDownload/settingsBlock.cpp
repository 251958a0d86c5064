/*
 * Reads settings leniently: a block that is no object, a missing key and a null all give the
 * fallback, so look-ups can be chained without checks between them.
 */
#include "autoFileDownload/settingsBlock.h"

#include <algorithm>
#include <cctype>

namespace quorral {

Json settingsMember(const Json& block, const char* key) {
    if (!block.is_object()) return Json::object();
    const auto it = block.find(key);
    return it == block.end() || it->is_null() ? Json::object() : *it;
}

Json settingOr(const Json& block, const char* key, Json fallback) {
    if (!block.is_object()) return fallback;
    const auto it = block.find(key);
    return it == block.end() || it->is_null() ? fallback : *it;
}

long long storageUnitBytes(const std::string& unit) {
    std::string lower = unit;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "mb") return 1048576LL;
    if (lower == "kb") return 1024LL;
    return 1073741824LL;
}

// A value that is no number counts as 10 and a unit that is no string as GB. A value of 1.5 with
// "mb" gives 1.5 * 1048576 = 1572864 bytes; a fraction of a byte is cut off.
long long storageLimitBytes(const Json& storage) {
    const Json value = settingOr(storage, "value", 10);
    const Json unit = settingOr(storage, "unit", "GB");
    const double number = value.is_number() ? value.get<double>() : 10.0;
    const std::string unitText = unit.is_string() ? unit.get<std::string>() : std::string("GB");
    return static_cast<long long>(number * static_cast<double>(storageUnitBytes(unitText)));
}

}  // namespace quorral
