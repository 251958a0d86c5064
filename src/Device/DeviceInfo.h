#pragma once
// The identity record of one instrument.
#include "common/json.h"

#include <filesystem>
#include <string>

namespace quorral {

struct DeviceInfo {
    std::string serial;
    std::string type;     // type code as the instrument reports it ("742")
    std::string subtype;  // subtype code as the instrument reports it ("3")
    std::string firmware;
    std::string deviceName;
    std::string memorySize;
    std::string name = "KV ";  // display name, "KV " + type when the table has none
};

// The display name of a type and subtype from the display-name table (a
// JSON object: type code -> object of subtype code -> display name). Codes
// are compared as exact texts. A type or subtype missing from the table, or
// an empty name, gives "KV " followed by the type code. A type whose entry
// is not an object throws std::runtime_error.
std::string deviceDisplayName(const Json& typeMap, const std::string& type, const std::string& subtype);

// An identity with its display name looked up in typeMap.
DeviceInfo makeDeviceInfo(const Json& typeMap, std::string serial, std::string type, std::string subtype);

// The name of the display-name table in the asset folder.
inline constexpr const char* typeMapFileName = "subtypeMap.json";

// Reads a display-name table. Throws std::runtime_error when the file is
// missing or unreadable, or is not a JSON object (parse errors included).
Json loadTypeMap(const std::filesystem::path& file);

// The process-wide display-name table, read once from subtypeMap.json in the
// asset folder on first use. The table is required: start-up asks for it
// early, and a missing or broken file stops the program there.
const Json& deviceTypeMap();

// An identity with its display name from the process-wide table.
DeviceInfo makeDeviceInfo(std::string serial, std::string type, std::string subtype);

}  // namespace quorral
