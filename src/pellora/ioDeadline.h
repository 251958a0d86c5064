#pragma once
// One asynchronous operation on an io_context, run on the calling thread
// until it completes or its time-out passes. At the time-out `cancel` is
// called (it must make the operation complete, for instance by cancelling
// the socket), and the result is boost::asio::error::timed_out. Handlers
// posted to the io_context meanwhile run as well.
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <functional>

namespace quorral {

struct IoResult {
    boost::system::error_code error;
    std::size_t bytes = 0;
};

// `start` begins the operation and calls the handed completion with the
// operation's error and byte count.
using IoStart = std::function<void(std::function<void(boost::system::error_code, std::size_t)>)>;

IoResult runWithDeadline(boost::asio::io_context& io, std::chrono::steady_clock::duration timeout, const IoStart& start,
                         const std::function<void()>& cancel);

}  // namespace quorral
