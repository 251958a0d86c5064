#include "UserInterface/webui/PageRenderer.h"

#include "common/boundedFile.h"

#include <kainjow/mustache.hpp>

#include <sys/stat.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace quorral {

namespace fs = std::filesystem;
using kainjow::mustache::data;
using kainjow::mustache::mustache;

namespace {

constexpr std::size_t maxKept = 64;
// Partials within partials are written in this deep at most.
constexpr int maxPartialDepth = 8;

std::string readFile(const fs::path& file) {
    BoundedFile text = readBoundedFile(file, fileBounds::document);
    if (!text) throw std::runtime_error("template not found: " + file.filename().string());
    return std::move(text.text);
}

data valueData(const Json& value) {
    if (value.is_boolean()) return data(value.get<bool>());
    if (value.is_string()) return data(value.get<std::string>());
    if (value.is_null()) return data(false);
    return data(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// What tells that a file changed: its time and size (none: missing), from
// one look at the file.
struct Stamp {
    fs::path path;
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
    std::int64_t size = -1;
    bool operator==(const Stamp&) const = default;
};

Stamp stampOf(const fs::path& path) {
    Stamp stamp{path};
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return stamp;
    stamp.seconds = status.st_mtim.tv_sec;
    stamp.nanoseconds = status.st_mtim.tv_nsec;
    stamp.size = status.st_size;
    return stamp;
}

using Partials = std::map<std::string, std::string>;

// The partials folder's files by name, and the stamps that tell a change.
Partials readPartials(const fs::path& folder, std::vector<Stamp>& stamps) {
    Partials partials;
    stamps.push_back(stampOf(folder));
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".html") continue;
        stamps.push_back(stampOf(entry.path()));
        partials.emplace(entry.path().stem().string(), readFile(entry.path()));
    }
    return partials;
}

// The name of the partial tag that starts at `at` ("{{>", blanks, the name,
// blanks, "}}"), and where it ends; none when no such tag starts there.
bool partialTag(const std::string& text, std::size_t at, std::string& name, std::size_t& end) {
    if (text.compare(at, 3, "{{>") != 0) return false;
    const std::size_t close = text.find("}}", at + 3);
    if (close == std::string::npos) return false;
    const std::size_t first = text.find_first_not_of(" \t", at + 3);
    const std::size_t last = text.find_last_not_of(" \t", close - 1);
    if (first == std::string::npos || first >= close || last < first) return false;
    name = text.substr(first, last - first + 1);
    end = close + 2;
    return true;
}

// The template with each partial tag replaced by the partial's text, as the
// engine renders it; tags of unknown partials stay (they render as
// nothing).
std::string withPartials(const std::string& text, const Partials& partials, int depth) {
    if (depth > maxPartialDepth) return text;
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    for (std::size_t at = text.find("{{>"); at != std::string::npos; at = text.find("{{>", at + 1)) {
        std::string name;
        std::size_t end = 0;
        if (!partialTag(text, at, name, end)) continue;
        const auto partial = partials.find(name);
        if (partial == partials.end()) continue;
        out.append(text, from, at - from);
        out += withPartials(partial->second, partials, depth + 1);
        from = end;
        at = end - 1;
    }
    out.append(text, from, std::string::npos);
    return out;
}

}  // namespace

struct PageRenderer::Parsed {
    explicit Parsed(const std::string& text) : page(text) {}
    mustache page;
    // A template that changes the tag delimiters gets its partials from the
    // engine at render time, as written.
    std::shared_ptr<const Partials> enginePartials;
    std::vector<Stamp> stamps;
    // The last page rendered, and the values it was rendered with.
    mutable std::mutex lastMutex;
    mutable std::string lastValues;
    mutable std::string lastPage;

    bool current() const {
        for (const auto& stamp : stamps) {
            if (!(stampOf(stamp.path) == stamp)) return false;
        }
        return true;
    }
};

std::string jsonForScriptBlock(const Json& value) {
    const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            default: out += c;
        }
    }
    return out;
}

PageRenderer::PageRenderer(fs::path templateFolder) : folder_(std::move(templateFolder)) {}

PageRenderer::~PageRenderer() = default;

std::shared_ptr<const PageRenderer::Parsed> PageRenderer::parsed(const std::string& name) const {
    {
        std::lock_guard lock(mutex_);
        const auto kept = kept_.find(name);
        if (kept != kept_.end() && kept->second->current()) return kept->second;
    }
    std::vector<Stamp> stamps{stampOf(folder_ / name)};
    const std::string text = readFile(folder_ / name);
    auto partials = std::make_shared<const Partials>(readPartials(folder_ / "partials", stamps));
    const bool ownDelimiters = text.find("{{=") != std::string::npos;
    auto made = std::make_shared<Parsed>(ownDelimiters ? text : withPartials(text, *partials, 0));
    if (!made->page.is_valid()) {
        throw std::runtime_error("invalid template " + name + ": " + made->page.error_message());
    }
    if (ownDelimiters) made->enginePartials = std::move(partials);
    made->stamps = std::move(stamps);
    std::lock_guard lock(mutex_);
    if (kept_.size() >= maxKept && !kept_.contains(name)) kept_.clear();
    kept_[name] = made;
    return made;
}

std::string PageRenderer::render(const std::string& name, const Json& variables, const Json& shown) const {
    const auto template_ = parsed(name);
    std::string pageData = jsonForScriptBlock(variables);
    // A page is made of its template and its values alone (texts and
    // booleans, no lambdas): the same values give the same page.
    std::string values = pageData;
    values += '\0';
    values += shown.dump(-1, ' ', false, Json::error_handler_t::replace);
    {
        std::lock_guard lock(template_->lastMutex);
        if (!template_->lastPage.empty() && template_->lastValues == values) return template_->lastPage;
    }
    std::string out = renderValues(*template_, name, variables, shown, std::move(pageData));
    std::lock_guard lock(template_->lastMutex);
    template_->lastValues = std::move(values);
    template_->lastPage = out;
    return out;
}

std::string PageRenderer::renderValues(const Parsed& parsed, const std::string& name, const Json& variables,
                                       const Json& shown, std::string pageData) {
    data context;
    for (const auto& [key, value] : variables.items()) context.set(key, valueData(value));
    for (const auto& [key, value] : shown.items()) context.set(key, valueData(value));
    context.set("pageData", std::move(pageData));
    if (!parsed.enginePartials) {
        // The engine writes to a parsed template only when a partial or a
        // lambda fails, and this one has neither (the values are texts and
        // booleans): renders share it.
        return const_cast<mustache&>(parsed.page).render(context);
    }
    for (const auto& [partialName, text] : *parsed.enginePartials) {
        context.set(partialName, kainjow::mustache::partial([text = text] { return text; }));
    }
    // The engine keeps a partial's errors in the template: this render has
    // a copy of its own.
    mustache page = parsed.page;
    std::string out = page.render(context);
    if (!page.is_valid()) throw std::runtime_error("template " + name + ": " + page.error_message());
    return out;
}

}  // namespace quorral
