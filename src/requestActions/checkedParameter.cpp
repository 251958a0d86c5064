/*
 * Fetches a command's parameter and throws when its JSON type does not fit the kind asked for. The
 * two switches belong together: isOfKind decides and kindText words the refusal, so a new
 * ParameterKind needs a case in both.
 */
#include "requestActions/checkedParameter.h"

#include "requestActions/instrumentActions.h"
#include "common/requestException.h"
#include "common/truthy.h"

#include <string>

namespace quorral {

namespace {

bool isOfKind(const Json& value, ParameterKind kind) {
    switch (kind) {
        case ParameterKind::serialList:
            // The elements are not looked at, so [1, {}] passes as a list of serials.
            return value.is_array();
        case ParameterKind::nameList:
            return value.is_array() || value.is_string() || value.is_object();
        case ParameterKind::serial:
            return value.is_string() || value.is_number_integer();
        case ParameterKind::text:
            return value.is_string();
    }
    return false;
}

const char* kindText(ParameterKind kind) {
    switch (kind) {
        case ParameterKind::serialList:
            return "a list of serials";
        case ParameterKind::serial:
            return "a serial (a text or a whole number)";
        case ParameterKind::text:
            return "a text";
        case ParameterKind::nameList:
            return "a name or a list of names";
    }
    return "";
}

}  // namespace

Json checkedParameter(const Request& request, const char* key, ParameterKind kind) {
    Json value = commandParameter(request, key);
    // For a text, 0 is handed back as it is because it counts as none, while 5 throws.
    if (truthy(value) && !isOfKind(value, kind)) {
        throw requestException("The \"" + std::string(key) + "\" parameter must be " + kindText(kind));
    }
    return value;
}

}  // namespace quorral
