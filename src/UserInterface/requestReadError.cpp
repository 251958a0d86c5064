/*
 * Sorts read errors into those that end the connection silently and those that deserve an answer.
 */
#include "UserInterface/requestReadError.h"

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

namespace quorral {

namespace http = boost::beast::http;

bool clientGone(const boost::system::error_code& ec) {
    // Any HTTP error code leads to the one category object, so comparing addresses picks out the
    // parser's errors.
    const bool readingFailed = &ec.category() == &http::make_error_code(http::error::end_of_stream).category();
    return !readingFailed || ec == http::error::end_of_stream || ec == http::error::partial_message ||
           ec == boost::beast::error::timeout;
}

}  // namespace quorral
