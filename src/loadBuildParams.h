#pragma once
// The build parameters of this copy of the program, read once from the
// generated file "buildparams.json" in the asset folder.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorral {

inline constexpr std::string_view buildParamsFileName = "buildparams.json";

struct BuildParams {
    // The running operating system in lower case: "linux", "darwin",
    // "windows", or whatever other name the platform reports.
    std::string system;
    // "x64", "arm64", or no value.
    std::optional<std::string> architecture;
    // Every client must log in, local ones included.
    bool alwaysToken = true;
};

// The entry `param_name` of the parameters (none when the file is absent),
// or default_value when it is absent, missing, or equal to none of a
// non-empty accepted_values. Values are compared as JSON values, so the
// text "false" differs from the flag false.
nlohmann::ordered_json load_param(const std::optional<nlohmann::ordered_json>& params, std::string_view param_name,
                                  const nlohmann::ordered_json& default_value,
                                  const std::vector<nlohmann::ordered_json>& accepted_values = {});

// The running operating system's name in lower case.
std::string runningSystemName();

// Reads the build parameters from `file`. A missing file is reported on
// `out` as "INFO: '<name>' not found.", any other failure as
// "WARNING: Error loading '<name>': <error>."; the defaults then apply.
BuildParams loadBuildParams(const std::filesystem::path& file, std::ostream& out);

// The process-wide build parameters, read from the asset folder on the
// first call (messages go to standard output).
const BuildParams& buildParams();

}  // namespace quorral
