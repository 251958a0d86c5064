#pragma once
// The web UI's page templates (mustache) from the template folder. Every
// {{value}} is HTML-escaped; the page's data for its scripts goes into the
// page as one JSON text made safe for a <script type="application/json">
// block ({{{pageData}}}). Files of the folder "partials" are the partials
// ({{> name}}) of every page.
#include "json.h"

#include <filesystem>
#include <string>

namespace quorral {

// `value` as JSON text that cannot end a <script> block or start a comment
// in it: "<", ">" and "&" are written as \u escapes (they occur only inside
// JSON strings, where the escapes mean the same characters).
std::string jsonForScriptBlock(const Json& value);

class PageRenderer {
public:
    explicit PageRenderer(std::filesystem::path templateFolder);

    // Renders `name` (a path inside the template folder) with the members
    // of `variables` (texts, numbers, booleans; null is left empty) and with
    // "pageData", the whole of `variables` for the scripts. The members of
    // `shown` are values for the page's text only, left out of "pageData".
    // Throws std::runtime_error when the template cannot be read or is
    // invalid.
    std::string render(const std::string& name, const Json& variables, const Json& shown = Json::object()) const;

private:
    std::filesystem::path folder_;
};

}  // namespace quorral
