#pragma once
// The check of settings against the built-in document, made wherever
// settings come in ("setConfig", "setAfdConfig") and when the stored
// document is loaded. A setting is wrong when the built-in document knows it
// and it has another kind than the built-in setting (a text, a number, a
// truth value, a list or an object; inside objects, member by member), or
// when it is a number outside its range: the ports (tcpPort, wsPort and the
// port of mqtt) are whole numbers from 1 to 65535, the limits of
// autoDownload's storageClearing ("value" of "storage" and of "date") are
// finite and not negative.
#include "common/json.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorral {

// The refusal of a wrong setting: "Invalid configuration: <path>".
class InvalidSettingError : public std::invalid_argument {
public:
    explicit InvalidSettingError(const std::string& path);
};

// The dotted paths ("app.tcpPort") of the wrong settings of `value`, which
// stands at the dotted `path` of the built-in document; the members of a
// wrong setting are not looked at.
std::vector<std::string> wrongSettings(const Json& value, const Json& builtIn, const std::string& path);

// The path of the first wrong setting of a whole settings document, whose
// "app" and "ui" must be objects ("app" or "ui" when one is not), or none
// when the document can be installed.
std::optional<std::string> invalidSetting(const Json& document, const Json& builtIn);

// Throws InvalidSettingError for the first wrong setting of `value` at `path`.
void checkSettings(const Json& value, const Json& builtIn, const std::string& path);

// Puts the built-in value in the place of every wrong setting of a whole
// document, and of an "app" or "ui" that is not an object; returns the
// paths of the settings it replaced.
std::vector<std::string> repairSettings(Json& document, const Json& builtIn);

}  // namespace quorral
