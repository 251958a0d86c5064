#include "UserInterface/webui/PageRenderer.h"

#include <kainjow/mustache.hpp>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quorral {

namespace fs = std::filesystem;
using kainjow::mustache::data;
using kainjow::mustache::mustache;

namespace {

std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("template not found: " + file.filename().string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

data valueData(const Json& value) {
    if (value.is_boolean()) return data(value.get<bool>());
    if (value.is_string()) return data(value.get<std::string>());
    if (value.is_null()) return data(false);
    return data(value.dump());
}

}  // namespace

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

std::string PageRenderer::render(const std::string& name, const Json& variables, const Json& shown) const {
    mustache page(readFile(folder_ / name));
    if (!page.is_valid()) throw std::runtime_error("invalid template " + name + ": " + page.error_message());
    data context;
    for (const auto& [key, value] : variables.items()) context.set(key, valueData(value));
    for (const auto& [key, value] : shown.items()) context.set(key, valueData(value));
    context.set("pageData", jsonForScriptBlock(variables));
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder_ / "partials", ec)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".html") continue;
        const std::string text = readFile(entry.path());
        context.set(entry.path().stem().string(), kainjow::mustache::partial([text] { return text; }));
    }
    std::string out = page.render(context);
    if (!page.is_valid()) throw std::runtime_error("template " + name + ": " + page.error_message());
    return out;
}

}  // namespace quorral
