#include "loadBuildParams.h"

#include "helpers.h"
#include "common/boundedFile.h"
#include "common/requestJson.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#if !defined(_WIN32)
#include <sys/utsname.h>
#endif

namespace quorral {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

Json load_param(const std::optional<Json>& params, std::string_view param_name, const Json& default_value,
                const std::vector<Json>& accepted_values) {
    if (!params) return default_value;
    const auto entry = params->find(param_name);
    if (entry == params->end()) return default_value;
    if (!accepted_values.empty() && std::find(accepted_values.begin(), accepted_values.end(), *entry) ==
                                        accepted_values.end())
        return default_value;
    return *entry;
}

std::string runningSystemName() {
#if defined(_WIN32)
    std::string name = "Windows";
#else
    utsname info{};
    std::string name = ::uname(&info) == 0 ? info.sysname : "";
#endif
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return name;
}

namespace {

Json readParams(const fs::path& file) {
    const BoundedFile text = readBoundedFile(file, fileBounds::document);
    if (text.outcome == BoundedFile::Outcome::missing || text.outcome == BoundedFile::Outcome::unreadable) {
        throw std::system_error(text.error, std::generic_category(), "cannot open " + file.string());
    }
    if (!text) throw std::runtime_error("cannot read " + file.string() + ": " + text.reason(fileBounds::document));
    Json params = readRequestJson(text.text);
    if (!params.is_object()) throw std::runtime_error("the build parameters are not a JSON object");
    return params;
}

}  // namespace

BuildParams loadBuildParams(const fs::path& file, std::ostream& out) {
    const std::string name = file.filename().string();
    std::optional<Json> params;
    std::error_code ec;
    if (fs::status(file, ec).type() == fs::file_type::not_found) {
        out << "INFO: '" << name << "' not found." << std::endl;
    } else {
        try {
            params = readParams(file);
        } catch (const std::exception& error) {
            out << "WARNING: Error loading '" << name << "': " << error.what() << "." << std::endl;
        }
    }

    BuildParams result;
    result.system = runningSystemName();
    const Json architecture = load_param(params, "architecture", nullptr, {"x64", "arm64"});
    if (architecture.is_string()) result.architecture = architecture.get<std::string>();
    result.alwaysToken = load_param(params, "alwaysToken", true, {true, false}).get<bool>();
    return result;
}

const BuildParams& buildParams() {
    static const BuildParams params = loadBuildParams(getAssetsPath() / buildParamsFileName, std::cout);
    return params;
}

}  // namespace quorral
