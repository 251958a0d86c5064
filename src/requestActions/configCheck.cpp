/*
 * Walks a settings document alongside the built-in one and stops at the first setting whose kind
 * differs.
 */
#include "requestActions/configCheck.h"

namespace quorral {

namespace {

bool sameKind(const Json& value, const Json& model) {
    if (model.is_number()) return value.is_number();
    return value.type() == model.type();
}

std::optional<std::string> firstWrong(const Json& value, const Json& model, const std::string& path) {
    if (!sameKind(value, model)) return path;
    // Lists are compared as a whole; their elements are not checked.
    if (!model.is_object()) return std::nullopt;
    for (const auto& [key, member] : value.items()) {
        const auto known = model.find(key);
        // A setting the model does not know is accepted.
        if (known == model.end()) continue;
        if (auto wrong = firstWrong(member, *known, path + "." + key)) return wrong;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> invalidSetting(const Json& document, const Json& builtIn) {
    if (!document.is_object()) return std::string("app");
    if (!document.contains("app") || !document["app"].is_object()) return std::string("app");
    if (!document.contains("ui") || !document["ui"].is_object()) return std::string("ui");
    return firstWrong(document["app"], builtIn.value("app", Json::object()), "app");
}

}  // namespace quorral
