#pragma once
// The stream of one cloud connection as the data loop and the request
// handler use it. Failures of the network or TLS throw
// boost::system::system_error; a receive or send that runs into the
// stream's time-out throws it with boost::asio::error::timed_out.
#include <cstddef>
#include <string>
#include <string_view>

namespace quorral {

class CloudStream {
public:
    virtual ~CloudStream() = default;
    // What one receive brings, at most `maxBytes`; empty when the service
    // has closed the connection.
    virtual std::string receive(std::size_t maxBytes) = 0;
    // Sends all of `bytes`.
    virtual void send(std::string_view bytes) = 0;
};

}  // namespace quorral
