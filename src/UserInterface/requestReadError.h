#pragma once
// What a failed read of an HTTP request means to the servers that read it.
#include <boost/system/error_code.hpp>

namespace quorral {

// True when the client went away or timed out, or the server is stopping:
// nothing is answered. False for a request the server could not read (too
// large, malformed), which gets an error answer.
bool clientGone(const boost::system::error_code& ec);

}  // namespace quorral
