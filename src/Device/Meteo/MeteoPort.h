#pragma once
// The weather station's serial port: 19200 baud, 8 data bits, no parity,
// 1 stop bit, no flow control, reads bounded by a time-out, writes without
// one. It works on any terminal device, pseudo-terminals included.
//
// One thread reads and writes; interrupt() may come from any other thread
// and ends a read under way at once (and every later one).
#include <boost/asio/io_context.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace quorral {

class MeteoPort {
public:
    // Opens and configures the port. Throws boost::system::system_error.
    explicit MeteoPort(const std::string& device);
    MeteoPort(const MeteoPort&) = delete;
    MeteoPort& operator=(const MeteoPort&) = delete;

    // Writes all bytes. Throws boost::system::system_error.
    void write(std::string_view bytes);

    // Gathers bytes until `max` have come or `timeout` has passed: what came,
    // possibly nothing. Throws boost::system::system_error when the port
    // fails (a vanished adapter, a closed port).
    std::string readFor(std::size_t max, std::chrono::milliseconds timeout);
    // Returns as soon as some bytes (at most `max`) have come, or empty after
    // `timeout`. Throws as readFor does.
    std::string readSome(std::size_t max, std::chrono::milliseconds timeout);

    // Ends a read under way and makes every later read return empty at once.
    void interrupt();
    bool interrupted() const { return interrupted_.load(); }

    bool isOpen() const { return port_.is_open(); }
    // Closes the port; called by the reading thread only.
    void close();

private:
    // One read of up to `max` bytes ending by `deadline`; 0 after the
    // deadline or an interrupt.
    std::size_t readOnce(char* data, std::size_t max, std::chrono::steady_clock::time_point deadline);

    boost::asio::io_context io_;
    boost::asio::serial_port port_;
    boost::asio::steady_timer timer_;
    std::atomic<bool> interrupted_{false};
};

}  // namespace quorral
