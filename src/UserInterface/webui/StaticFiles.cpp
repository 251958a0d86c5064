/*
 * Turns the path of a static request into a reply with an opened file, in steps that share no
 * state. staticFile decodes the text once and checks it before it looks at the disk, then resolves
 * links and checks the result again. fileReply takes what it returns, so a refused path and a
 * missing file end in the same 404.
 */
#include "UserInterface/webui/StaticFiles.h"

#include "common/hexDigit.h"

#include <boost/beast/http/field.hpp>

#include <array>
#include <utility>

namespace quorral {

namespace fs = std::filesystem;
namespace http = boost::beast::http;

std::optional<std::string> percentDecoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // In "a%4" the "%" is at 1 and 1 + 2 reaches the size 3: refused.
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hexDigitValue(text[i + 1]);
        const int low = hexDigitValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        // "%2F" gives 2 * 16 + 15 = 47, the slash, so separators can appear through decoding;
        // staticFile therefore splits the path only afterwards.
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

std::optional<fs::path> staticFile(const fs::path& folder, std::string_view relative) {
    const auto decoded = percentDecoded(relative);
    if (!decoded || decoded->empty() || decoded->find('\0') != std::string::npos) return std::nullopt;
    const fs::path wanted(*decoded);
    for (const auto& part : wanted) {
        if (part == ".." || part.has_root_directory() || part.has_root_name()) return std::nullopt;
    }
    if (wanted.is_absolute()) return std::nullopt;
    std::error_code ec;
    const fs::path root = fs::weakly_canonical(folder, ec);
    if (ec) return std::nullopt;
    const fs::path file = fs::weakly_canonical(root / wanted, ec);
    // weakly_canonical also accepts paths that do not exist; this test drops them, and folders.
    if (ec || !fs::is_regular_file(file, ec)) return std::nullopt;
    // A link inside the folder must not lead out of it.
    const auto [rootEnd, fileIt] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
    // Compared part by part, not as text: with the root /srv/static, the file /srv/static2/a stops
    // at "static2" and is refused.
    if (rootEnd != root.end()) return std::nullopt;
    return file;
}

std::string_view contentTypeOf(const fs::path& file) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> types{{
        {".html", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".jpg", "image/jpeg"},
        {".txt", "text/plain; charset=utf-8"},
        {".woff2", "font/woff2"},
        {".map", "application/json"},
    }};
    // Only the last extension counts, case included: "app.js.map" is ".map", while "A.PNG" falls
    // through to the general type.
    const auto extension = file.extension().string();
    for (const auto& [ext, type] : types) {
        if (ext == extension) return type;
    }
    return "application/octet-stream";
}

WebReply fileReply(const std::optional<fs::path>& file) {
    if (!file) return WebReply::error(404);
    WebReply reply;
    boost::beast::error_code ec;
    reply.file.emplace();
    reply.file->open(file->c_str(), boost::beast::file_mode::scan, ec);
    if (ec) return WebReply::error(404);
    reply.headers.set(http::field::content_type, std::string(contentTypeOf(*file)));
    reply.headers.set(http::field::cache_control, "no-cache");
    reply.headers.set("X-Content-Type-Options", "nosniff");
    return reply;
}

}  // namespace quorral
