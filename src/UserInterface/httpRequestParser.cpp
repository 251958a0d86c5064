#include "UserInterface/httpRequestParser.h"

#include <boost/beast/http/error.hpp>

#include <stdexcept>

namespace quorral {

namespace http = boost::beast::http;

HttpRequestParser::HttpRequestParser(std::size_t headerLimit, std::uint64_t bodyLimit) : headerLimit_(headerLimit) {
    header_limit(static_cast<std::uint32_t>(headerLimit));
    body_limit(bodyLimit);
}

void HttpRequestParser::on_field_impl(http::field name, boost::beast::string_view nameText,
                                      boost::beast::string_view value, boost::beast::error_code& ec) {
    if (is_header_done()) {
        trailerBytes_ += nameText.size() + value.size() + 4;
        if (trailerBytes_ > headerLimit_) {
            ec = http::error::header_limit;
            return;
        }
    }
    try {
        get().insert(name, nameText, value);
    } catch (const std::length_error&) {
        ec = http::error::header_limit;
    }
}

boost::beast::flat_buffer requestBuffer(std::size_t headerLimit) {
    // Room for a whole head or trailer and the read that completes it.
    return boost::beast::flat_buffer(headerLimit + 16 * 1024);
}

}  // namespace quorral
