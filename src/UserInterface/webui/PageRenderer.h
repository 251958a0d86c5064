#pragma once
// The web UI's page templates (mustache) from the template folder. Every
// {{value}} is HTML-escaped; the page's data for its scripts goes into the
// page as one JSON text made safe for a <script type="application/json">
// block ({{{pageData}}}). Files of the folder "partials" are the partials
// ({{> name}}) of every page.
//
// A template is read and parsed once, with its partials written into it,
// and kept; it is read again when it or one of the partials changes (its
// time or size), so an edited template shows at the next view. The last
// page rendered from a template is kept with the values it was rendered
// with, and given again for the same values. Renders run on any number of
// threads at once.
#include "common/json.h"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace quorral {

// `value` as JSON text that cannot end a <script> block or start a comment
// in it: "<", ">" and "&" are written as \u escapes (they occur only inside
// JSON strings, where the escapes mean the same characters).
std::string jsonForScriptBlock(const Json& value);

class PageRenderer {
public:
    explicit PageRenderer(std::filesystem::path templateFolder);
    ~PageRenderer();

    // Renders `name` (a path inside the template folder) with the members
    // of `variables` (texts, numbers, booleans; null is left empty) and with
    // "pageData", the whole of `variables` for the scripts. The members of
    // `shown` are values for the page's text only, left out of "pageData".
    // Throws std::runtime_error when the template cannot be read or is
    // invalid.
    std::string render(const std::string& name, const Json& variables, const Json& shown = Json::object()) const;

private:
    struct Parsed;
    // The parsed template, read again when its files changed.
    std::shared_ptr<const Parsed> parsed(const std::string& name) const;
    // A page of the parsed template, rendered by the engine.
    static std::string renderValues(const Parsed& parsed, const std::string& name, const Json& variables,
                                    const Json& shown, std::string pageData);

    std::filesystem::path folder_;
    mutable std::mutex mutex_;
    // By template name; the pages are a fixed few (at most maxKept).
    mutable std::map<std::string, std::shared_ptr<const Parsed>> kept_;
};

}  // namespace quorral
