#pragma once
// Parameters of a command checked for their type. A value of the wrong
// type fails the command with a text that names the parameter, instead of
// being taken for "nothing asked" and answered "ok".
#include "common/json.h"

namespace quorral {

class Request;

enum class ParameterKind {
    serialList,  // a list of serials
    serial,      // a serial: a text or a whole number
    text,        // a text
    nameList,    // a name, a list of names or an object of names
};

// The member `key` of the command's "Params" (null when absent). A value
// that counts as none (see truthy: null, false, 0, "", [], {}) is returned
// as it is, for the action to treat as absent; any other value that is not
// of `kind` throws requestException ("The \"<key>\" parameter must be ...").
Json checkedParameter(const Request& request, const char* key, ParameterKind kind);

}  // namespace quorral
