#pragma once
// A connection's share of a budget (byteBudget.h), taken on the event loop
// that serves the connection: at once when it fits, else once others have
// given enough back, unless the connection's deadline passes first. The
// share is held until released or until the object goes.
#include "UserInterface/byteBudget.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace quorral {

class LoopShare {
public:
    using Clock = std::chrono::steady_clock;

    explicit LoopShare(ByteBudget& budget) : budget(budget) {}
    ~LoopShare() { release(); }
    LoopShare(const LoopShare&) = delete;
    LoopShare& operator=(const LoopShare&) = delete;

    // On the loop of `executor`: takes `amount` (at most the capacity) for
    // `client` and calls `then`, at once when it fits, else on the loop once it is
    // granted. When `deadline` passes first, calls `close`. A share granted
    // once `open` tells that the connection has ended goes back at once.
    // The callbacks keep the connection (and so this object) alive.
    void take(std::size_t amount, const std::string& client, const boost::asio::any_io_executor& executor,
              Clock::time_point deadline,
              std::function<bool()> open, std::function<void()> then, std::function<void()> close);
    // Gives the share back (once; any thread).
    void release();

private:
    ByteBudget& budget;
    std::string client;  // of the share taken last
    std::atomic<std::size_t> held{0};
    std::optional<boost::asio::steady_timer> wait;
};

}  // namespace quorral
