#include "pellora/ioDeadline.h"

#include <boost/asio/error.hpp>

namespace quorral {

IoResult runWithDeadline(boost::asio::io_context& io, std::chrono::steady_clock::duration timeout, const IoStart& start,
                         const std::function<void()>& cancel) {
    IoResult result;
    bool done = false;
    bool timedOut = false;
    boost::asio::steady_timer timer(io, timeout);
    start([&](boost::system::error_code error, std::size_t bytes) {
        done = true;
        result.error = error;
        result.bytes = bytes;
        timer.cancel();
    });
    timer.async_wait([&](boost::system::error_code error) {
        if (error || done) return;
        timedOut = true;
        cancel();
    });
    // Runs until both the operation and the timer have finished, so that
    // nothing refers to this frame afterwards.
    io.restart();
    io.run();
    if (timedOut && result.error) result.error = boost::asio::error::timed_out;
    return result;
}

}  // namespace quorral
