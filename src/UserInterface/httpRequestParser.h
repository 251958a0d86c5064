#pragma once
// The request parser of the gateway's HTTP servers, with what Beast's own
// leaves open bounded:
// - a field (of the head or of a chunked body's trailer) too large for the
//   message's fields is a read error (header_limit, answered 431) where
//   Beast's parser throws from inside the read; so is a trailer whose fields
//   hold more than a head may;
// - what a connection buffers unparsed is bounded (requestBuffer), so that a
//   trailer, which Beast takes whole before it parses it, cannot grow without
//   end (buffer_overflow, answered 431);
// - the framing of the body is the one every reader of the request agrees
//   on: a Transfer-Encoding whose last coding is not "chunked" (or that
//   names "chunked" twice), or one beside a Content-Length, is a read
//   error (bad_transfer_encoding, answered 400 and the connection closed),
//   where Beast's own reads such a request as one without a body and the bytes
//   of its body as the next request.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstddef>

namespace quorral {

class HttpRequestParser : public boost::beast::http::request_parser<boost::beast::http::string_body> {
public:
    // `headerLimit`: the most bytes of a head, and of a trailer.
    HttpRequestParser(std::size_t headerLimit, std::uint64_t bodyLimit);

    // Whether the head carries a Transfer-Encoding.
    bool transferEncoded() const { return transferEncodings_ > 0; }

private:
    void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameText,
                       boost::beast::string_view value, boost::beast::error_code& ec) override;
    void on_header_impl(boost::beast::error_code& ec) override;

    const std::size_t headerLimit_;
    std::size_t trailerBytes_ = 0;
    // The head's Transfer-Encoding fields, their "chunked" codings and
    // whether the last coding named is "chunked"; its Content-Length fields.
    std::size_t transferEncodings_ = 0;
    std::size_t chunkedCodings_ = 0;
    bool chunkedLast_ = false;
    bool contentLength_ = false;
};


// The read buffer of a connection whose heads and trailers are at most
// `headerLimit` bytes.
boost::beast::flat_buffer requestBuffer(std::size_t headerLimit);

}  // namespace quorral
