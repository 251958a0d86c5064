#include "settingsCheck.h"

#include <cmath>
#include <string_view>

namespace quorral {

namespace {

bool isPort(const Json& value) {
    const double number = value.get<double>();
    return number >= 1 && number <= 65535 && std::floor(number) == number;
}

bool isLimit(const Json& value) {
    const double number = value.get<double>();
    return std::isfinite(number) && number >= 0;
}

// The numbers with a range, by path; each is checked once its kind is right.
struct Range {
    std::string_view path;
    bool (*holds)(const Json&);
};
constexpr Range ranges[] = {
    {"app.tcpPort", isPort},
    {"app.wsPort", isPort},
    {"app.mqtt.port", isPort},
    {"app.autoDownload.storageClearing.storage.value", isLimit},
    {"app.autoDownload.storageClearing.date.value", isLimit},
};

bool sameKind(const Json& value, const Json& model) {
    if (model.is_number()) return value.is_number();
    return value.type() == model.type();
}

bool inRange(const Json& value, const std::string& path) {
    for (const auto& range : ranges) {
        if (range.path == path) return range.holds(value);
    }
    return true;
}

// The walk goes only where the built-in document has objects, so its depth
// is that of the built-in document.
void collectWrong(const Json& value, const Json& model, const std::string& path, std::vector<std::string>& wrong) {
    if (!sameKind(value, model) || !inRange(value, path)) {
        wrong.push_back(path);
        return;
    }
    if (!model.is_object()) return;
    for (const auto& [key, member] : value.items()) {
        const auto known = model.find(key);
        if (known != model.end()) collectWrong(member, *known, path + "." + key, wrong);
    }
}

// The value at a dotted path of known keys, or null when there is none.
template <class J>
J* valueAt(J& root, const std::string& path) {
    J* at = &root;
    std::size_t start = 0;
    while (at != nullptr) {
        const std::size_t dot = path.find('.', start);
        const std::string key = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        const auto found = at->is_object() ? at->find(key) : at->end();
        at = found == at->end() ? nullptr : &*found;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return at;
}

}  // namespace

InvalidSettingError::InvalidSettingError(const std::string& path)
    : std::invalid_argument("Invalid configuration: " + path) {}

std::vector<std::string> wrongSettings(const Json& value, const Json& builtIn, const std::string& path) {
    std::vector<std::string> wrong;
    if (const Json* model = valueAt(builtIn, path)) collectWrong(value, *model, path, wrong);
    return wrong;
}

std::optional<std::string> invalidSetting(const Json& document, const Json& builtIn) {
    const auto section = [&](const char* name) {
        return document.is_object() && document.contains(name) && document.at(name).is_object();
    };
    if (!section("app")) return std::string("app");
    if (!section("ui")) return std::string("ui");
    const auto wrong = wrongSettings(document.at("app"), builtIn, "app");
    if (wrong.empty()) return std::nullopt;
    return wrong.front();
}

void checkSettings(const Json& value, const Json& builtIn, const std::string& path) {
    const auto wrong = wrongSettings(value, builtIn, path);
    if (!wrong.empty()) throw InvalidSettingError(wrong.front());
}

std::vector<std::string> repairSettings(Json& document, const Json& builtIn) {
    std::vector<std::string> repaired;
    for (const char* name : {"app", "ui"}) {
        Json& section = document[name];
        if (section.is_object()) continue;
        section = builtIn.at(name);
        repaired.emplace_back(name);
    }
    for (const auto& path : wrongSettings(document["app"], builtIn, "app")) {
        *valueAt(document, path) = *valueAt(builtIn, path);
        repaired.push_back(path);
    }
    return repaired;
}

}  // namespace quorral
