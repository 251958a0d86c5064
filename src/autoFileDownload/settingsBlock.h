#pragma once
// Reading the "autoDownload" settings block: members that may be missing,
// null or of another type, and the size limit in bytes.
#include "common/json.h"

#include <string>

namespace quorral {

// The object under `key`, or an empty object.
Json settingsMember(const Json& block, const char* key);
// The value under `key` unless it is missing or null.
Json settingOr(const Json& block, const char* key, Json fallback);
// Bytes per unit of the size limit: "MB", "KB" (any case), else GB.
long long storageUnitBytes(const std::string& unit);
// The size limit of a "storage" block ("value" and "unit"; 10 GB) in bytes.
long long storageLimitBytes(const Json& storage);

}  // namespace quorral
