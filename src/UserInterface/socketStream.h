#pragma once
// A connected socket read and written synchronously by the thread serving
// it. Waiting for the peer is bounded by a deadline that covers every read
// and write until it is moved or cleared; a wait past it fails with
// boost::beast::error::timeout. The stream owns the descriptor and closes
// it when destroyed. It meets the synchronous stream requirements of
// Beast's HTTP reader and of the TLS stream, which borrows the executor
// for timers it never starts in synchronous use.
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <sys/uio.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>

namespace quorral {

class SocketStream {
public:
    using executor_type = boost::asio::io_context::executor_type;
    using lowest_layer_type = SocketStream;

    // Takes the descriptor, which must be in non-blocking mode.
    SocketStream(int fd, executor_type executor);
    ~SocketStream();
    SocketStream(const SocketStream&) = delete;
    SocketStream& operator=(const SocketStream&) = delete;

    void expires_after(std::chrono::steady_clock::duration duration);
    void expires_never();

    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
        return transfer(true, gather(buffers), ec);
    }
    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers) {
        return orThrow([&](auto& ec) { return read_some(buffers, ec); });
    }
    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
        return transfer(false, gather(buffers), ec);
    }
    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers) {
        return orThrow([&](auto& ec) { return write_some(buffers, ec); });
    }

    executor_type get_executor() const noexcept { return executor; }
    lowest_layer_type& lowest_layer() noexcept { return *this; }
    const lowest_layer_type& lowest_layer() const noexcept { return *this; }
    int native_handle() const noexcept { return fd; }

    // Ends sending (the peer reads the end of the stream); errors ignored.
    void shutdownSend() noexcept;

private:
    static constexpr std::size_t maxPieces = 16;
    struct Pieces {
        std::array<iovec, maxPieces> vector{};
        std::size_t count = 0;
    };

    template <class Buffers>
    static Pieces gather(const Buffers& buffers) {
        Pieces pieces;
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers) && pieces.count < maxPieces; ++it) {
            const auto piece = *it;
            if (piece.size() == 0) continue;
            pieces.vector[pieces.count++] = iovec{const_cast<void*>(static_cast<const void*>(piece.data())), piece.size()};
        }
        return pieces;
    }

    template <class Operation>
    static std::size_t orThrow(Operation operation) {
        boost::system::error_code ec;
        const std::size_t done = operation(ec);
        if (ec) throw boost::system::system_error(ec);
        return done;
    }

    std::size_t transfer(bool reading, const Pieces& pieces, boost::system::error_code& ec);

    int fd;
    executor_type executor;
    std::optional<std::chrono::steady_clock::time_point> deadline;
};

}  // namespace quorral
