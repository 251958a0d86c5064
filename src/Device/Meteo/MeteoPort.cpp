/*
 * Reads and writes a serial port, with a time limit on reads built from asynchronous operations.
 * readFor and readSome turn their time-out into a deadline and call readOnce, which runs the
 * io_context in the calling thread until its read and its timer have both finished. interrupt
 * works through a flag for later reads and a posted cancel for the current one.
 */
#include "Device/Meteo/MeteoPort.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <optional>

namespace quorral {

namespace asio = boost::asio;

MeteoPort::MeteoPort(const std::string& device) : port_(io_), timer_(io_) {
    port_.open(device);
    port_.set_option(asio::serial_port_base::baud_rate(19200));
    port_.set_option(asio::serial_port_base::character_size(8));
    port_.set_option(asio::serial_port_base::parity(asio::serial_port_base::parity::none));
    port_.set_option(asio::serial_port_base::stop_bits(asio::serial_port_base::stop_bits::one));
    port_.set_option(asio::serial_port_base::flow_control(asio::serial_port_base::flow_control::none));
}

// asio::write repeats partial writes until all the bytes are out, and throws on an error.
void MeteoPort::write(std::string_view bytes) { asio::write(port_, asio::buffer(bytes.data(), bytes.size())); }

std::size_t MeteoPort::readOnce(char* data, std::size_t max, std::chrono::steady_clock::time_point deadline) {
    if (interrupted_.load() || std::chrono::steady_clock::now() >= deadline) return 0;
    boost::system::error_code readError;
    std::size_t got = 0;
    port_.async_read_some(asio::buffer(data, max), [&](const boost::system::error_code& ec, std::size_t n) {
        readError = ec;
        got = n;
        // Whichever ends first cancels the other. run() returns only after both handlers have run,
        // so their references to locals stay valid.
        timer_.cancel();
    });
    timer_.expires_at(deadline);
    timer_.async_wait([this](const boost::system::error_code& ec) {
        if (ec) return;
        boost::system::error_code ignored;
        port_.cancel(ignored);
    });
    // A finished run() leaves the context stopped; without restart the next run() would return at
    // once.
    io_.restart();
    io_.run();
    if (readError == asio::error::operation_aborted) return got;
    if (readError) throw boost::system::system_error(readError);
    return got;
}

// All rounds share one deadline, so trickling bytes do not extend the wait. If 4 of 10 bytes have
// come, the next round asks for at most 6.
std::string MeteoPort::readFor(std::size_t max, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string out(max, '\0');
    std::size_t have = 0;
    while (have < max) {
        const std::size_t got = readOnce(out.data() + have, max - have, deadline);
        if (got == 0) break;
        have += got;
    }
    out.resize(have);
    return out;
}

std::string MeteoPort::readSome(std::size_t max, std::chrono::milliseconds timeout) {
    std::string out(max, '\0');
    out.resize(readOnce(out.data(), max, std::chrono::steady_clock::now() + timeout));
    return out;
}

void MeteoPort::interrupt() {
    interrupted_.store(true);
    // The cancel is posted so that it runs in the reading thread, inside run(), and not beside its
    // use of the port.
    asio::post(io_, [this] {
        boost::system::error_code ignored;
        port_.cancel(ignored);
    });
}

void MeteoPort::close() {
    boost::system::error_code ignored;
    port_.close(ignored);
}

}  // namespace quorral
