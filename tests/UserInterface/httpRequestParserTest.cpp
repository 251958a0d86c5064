/*
 * Feeds whole requests to the parser and checks which combinations of Transfer-Encoding and
 * Content-Length it accepts. The helper reads in two steps, head first and then body, and folds a
 * request that is left over or cut short into an error. The table can therefore compare one error
 * code per case, where an empty code means that every byte was consumed and the message is
 * complete.
 */
#include "UserInterface/httpRequestParser.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <gtest/gtest.h>

#include <string>

namespace quorral {
namespace {

namespace http = boost::beast::http;

// Parses the request, come in one piece, as the servers read it (the head,
// then the body): the error, none when it is read whole.
boost::beast::error_code parse(const std::string& request) {
    HttpRequestParser parser(16 * 1024, 1024);
    boost::beast::error_code ec;
    // Without eager parsing, put stops after the head, so a framing error in the fields shows up
    // before any body byte is read.
    parser.eager(false);
    std::size_t used = parser.put(boost::asio::buffer(request), ec);
    if (ec) return ec;
    if (!parser.is_done()) {
        // Eager parsing lets a single put run on through all chunks to the end of the message.
        parser.eager(true);
        used += parser.put(boost::asio::buffer(request.data() + used, request.size() - used), ec);
    }
    // Catches a body framed wrongly without a parse error: were the chunked body ignored, its 14
    // bytes would stay unused.
    if (!ec && (used != request.size() || !parser.is_done())) ec = http::error::partial_message;
    return ec;
}

TEST(HttpRequestParser, ABodyIsFramedOnlyByChunkedLastOrByOneLength) {
    // One chunk of four bytes, then the zero-size chunk and the empty line that end the body.
    const std::string body = "4\r\nabcd\r\n0\r\n\r\n";
    const struct {
        const char* fields;
        std::string body;
        boost::beast::error_code expected;
    } cases[] = {
        {"Transfer-Encoding: chunked", body, {}},
        {"Transfer-Encoding: CHUNKED", body, {}},
        {"Transfer-Encoding: gzip, chunked", body, {}},
        {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked", body, {}},
        {"Transfer-Encoding: identity", "", http::error::bad_transfer_encoding},
        {"Transfer-Encoding: chunked, identity", "", http::error::bad_transfer_encoding},
        {"Transfer-Encoding: chunked, gzip", "", http::error::bad_transfer_encoding},
        {"Transfer-Encoding: xchunked", "", http::error::bad_transfer_encoding},
        {"Transfer-Encoding: chunked, chunked", "", http::error::bad_transfer_encoding},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip", "", http::error::bad_transfer_encoding},
        {"Transfer-Encoding: identity\r\nContent-Length: 4", "abcd", http::error::bad_transfer_encoding},
        {"Content-Length: 4\r\nTransfer-Encoding: chunked", "", http::error::bad_transfer_encoding},
        {"Transfer-Encoding: chunked\r\nContent-Length: 4", "", http::error::bad_content_length},
        {"Content-Length: 4\r\nContent-Length: 5", "", http::error::bad_content_length},
        {"Content-Length: 4\r\nContent-Length: 4", "abcd", {}},
        {"Content-Length: 4", "abcd", {}},
    };
    for (const auto& c : cases) {
        const std::string request = std::string("POST / HTTP/1.1\r\nHost: x\r\n") + c.fields + "\r\n\r\n" + c.body;
        // Prints the fields, since all cases share the same request line.
        EXPECT_EQ(parse(request), c.expected) << c.fields;
    }
}

}  // namespace
}  // namespace quorral
