#pragma once
// Selects instrument files by type and creation time. Built once, then
// called on one file record at a time; read-only after construction, so one
// filter may serve several threads at once.
#include "deviceFile.h"
#include "common/json.h"

#include <string>
#include <vector>

namespace quorral {

class FileFilter {
public:
    static constexpr const char* defaultStartDate = "1000-1-1 0:0:0";
    static constexpr const char* defaultEndDate = "3000-1-1 0:0:0";

    // `types`: extensions without the dot, in any letter case; empty lets
    // every type pass. A date text that trims to 10 characters gets
    // " 00:00:00" appended; both are then read in the form
    // "%Y-%m-%d %H:%M:%S". A text outside that form, or naming no real
    // time, throws ConversionError.
    explicit FileFilter(const std::vector<std::string>& types = {}, const std::string& startDate = defaultStartDate,
                        const std::string& endDate = defaultEndDate);

    // The same from request values: `types` a list of texts, the dates
    // texts. Anything else throws std::invalid_argument.
    static FileFilter fromJson(const Json& types, const Json& startDate, const Json& endDate);

    // The file's extension (in lower case) is one of `types`, or `types` is
    // empty, and its creation time lies within both bounds, inclusive.
    bool operator()(const DeviceFile& file) const;

    const std::vector<std::string> types;
    const DateTime startDate;
    const DateTime endDate;
};

}  // namespace quorral
