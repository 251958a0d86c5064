/*
 * Reads single values out of a request's headers and builds the small text replies. cookie works
 * on what header returns, and error builds its page through html, so both replies carry a content
 * type with their charset. Missing values come back as empty text, which callers cannot tell from
 * a value that is empty.
 */
#include "UserInterface/webui/WebMessage.h"

#include <boost/beast/http/status.hpp>

namespace quorral {

namespace http = boost::beast::http;

std::string WebRequest::header(std::string_view name) const {
    const auto it = headers.find(boost::beast::string_view(name.data(), name.size()));
    return it == headers.end() ? std::string() : std::string(it->value());
}

std::string WebRequest::cookie(std::string_view name) const {
    const std::string all = header("Cookie");
    // The views below point into `all`, which must outlive them; the result is copied out.
    std::string_view rest = all;
    while (!rest.empty()) {
        const auto end = rest.find(';');
        std::string_view pair = rest.substr(0, end);
        // For "a=1; b=2" the first pair is "a=1" and the rest " b=2", whose leading blank is
        // dropped next.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        const auto eq = pair.find('=');
        // Names must match exactly, case included; the first match wins.
        if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
        std::string_view value = pair.substr(eq + 1);
        while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
        // The size test keeps a lone quote from counting as both ends.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        return std::string(value);
    }
    return {};
}

WebReply WebReply::html(std::string body, unsigned status) {
    WebReply reply;
    reply.status = status;
    reply.headers.set(http::field::content_type, "text/html; charset=utf-8");
    reply.body = std::move(body);
    return reply;
}

WebReply WebReply::text(std::string body, unsigned status) {
    WebReply reply;
    reply.status = status;
    reply.headers.set(http::field::content_type, "text/plain; charset=utf-8");
    reply.body = std::move(body);
    return reply;
}

WebReply WebReply::error(unsigned status) {
    const auto reason = std::string(http::obsolete_reason(static_cast<http::status>(status)));
    const auto code = std::to_string(status);
    return html("<!doctype html>\n<html><head><title>" + code + " " + reason + "</title></head><body><h1>" + code +
                    " " + reason + "</h1></body></html>\n",
                status);
}

}  // namespace quorral
