#include "common/secretMask.h"

#include <array>

namespace quorral {

namespace {

// "token" is the command's login token (clientCommand::token).
constexpr std::array<std::string_view, 7> secretNames = {
    "password", "oldPassword", "newPassword", "newPassword2", "token", "keyFile", forwardProofHeader};

// A member that shows the mask already needs no masking.
bool masked(const Json& value) {
    return value.is_string() && value.get_ref<const std::string&>() == secretMask;
}

// Masks `value` in place when Apply, else only looks; true when anything
// is (or would be) masked.
template <bool Apply, class Value>
bool maskIn(Value& value) {
    bool found = false;
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (isSecretName(it.key())) {
                if (masked(it.value())) continue;
                if constexpr (Apply) it.value() = secretMask;
                found = true;
            } else if (it.value().is_structured()) {
                found = maskIn<Apply>(it.value()) || found;
            }
            if (!Apply && found) return true;
        }
    } else if (value.is_array()) {
        for (auto& item : value) {
            if (item.is_structured()) found = maskIn<Apply>(item) || found;
            if (!Apply && found) return true;
        }
    }
    return found;
}

}  // namespace

bool isSecretName(std::string_view name) {
    for (const auto secret : secretNames) {
        if (name == secret) return true;
    }
    return false;
}

Json maskedSecrets(Json value) {
    maskIn<true>(value);
    return value;
}

bool holdsSecrets(const Json& value) { return maskIn<false>(value); }

}  // namespace quorral
