/*
 * Adds limits and framing checks to Beast's request parser. on_field_impl() sees each field as it
 * is parsed: in the head it notes what the fields say about the body's framing, and after the head
 * it adds up the trailer's size. on_header_impl() judges those notes once the head is complete.
 * Both refuse a request by setting ec, which ends the read.
 */
#include "UserInterface/httpRequestParser.h"

#include <boost/beast/http/error.hpp>

#include <stdexcept>
#include <string_view>

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The result is a view into the caller's text; text of blanks alone gives an empty view.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

bool isChunked(std::string_view coding) {
    constexpr std::string_view chunked = "chunked";
    if (coding.size() != chunked.size()) return false;
    for (std::size_t i = 0; i < coding.size(); ++i) {
        const char c = coding[i] >= 'A' && coding[i] <= 'Z' ? static_cast<char>(coding[i] - 'A' + 'a') : coding[i];
        if (c != chunked[i]) return false;
    }
    return true;
}

}  // namespace

namespace quorral {

namespace http = boost::beast::http;

HttpRequestParser::HttpRequestParser(std::size_t headerLimit, std::uint64_t bodyLimit) : headerLimit_(headerLimit) {
    header_limit(static_cast<std::uint32_t>(headerLimit));
    body_limit(bodyLimit);
}

void HttpRequestParser::on_field_impl(http::field name, boost::beast::string_view nameText,
                                      boost::beast::string_view value, boost::beast::error_code& ec) {
    if (is_header_done()) {
        // A name of 5 characters with a value of 10 counts as 19 bytes; the sum runs over all
        // fields of the trailer.
        trailerBytes_ += nameText.size() + value.size() + 4;
        if (trailerBytes_ > headerLimit_) {
            ec = http::error::header_limit;
            return;
        }
    } else {
        if (name == http::field::content_length) contentLength_ = true;
        if (name == http::field::transfer_encoding) {
            ++transferEncodings_;
            // A list of codings, each with its parameters after ";";
            // empty elements do not count.
            std::string_view list(value.data(), value.size());
            while (true) {
                const auto comma = list.find(',');
                const std::string_view element = list.substr(0, comma);
                // "gzip, chunked;a=b" gives "gzip", then "chunked". Without a comma or semicolon,
                // find() returns npos and substr() takes the whole rest.
                const std::string_view coding = trimmed(element.substr(0, element.find(';')));
                if (!coding.empty()) {
                    // Overwritten by each coding, also across several fields, so it ends up
                    // telling of the last one: true for "gzip, chunked", false for "chunked,
                    // gzip".
                    chunkedLast_ = isChunked(coding);
                    if (chunkedLast_) ++chunkedCodings_;
                }
                if (comma == std::string_view::npos) break;
                list.remove_prefix(comma + 1);
            }
        }
    }
    try {
        get().insert(name, nameText, value);
    } catch (const std::length_error&) {
        ec = http::error::header_limit;
    }
}

void HttpRequestParser::on_header_impl(boost::beast::error_code& ec) {
    ec = {};
    // A field that names no coding at all is refused too, because chunkedLast_ is then still
    // false.
    if (transferEncodings_ > 0 && (!chunkedLast_ || chunkedCodings_ != 1 || contentLength_)) {
        ec = http::error::bad_transfer_encoding;
    }
}

boost::beast::flat_buffer requestBuffer(std::size_t headerLimit) {
    // Room for a whole head or trailer and the read that completes it.
    return boost::beast::flat_buffer(headerLimit + 16 * 1024);
}

}  // namespace quorral
