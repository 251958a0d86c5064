/*
 * Gets a connection its part of a shared byte budget without blocking the loop: take() either has
 * it at once or leaves a callback for later, and release() hands back what is held.
 */
#include "UserInterface/loopShare.h"

#include <boost/asio/post.hpp>

#include <algorithm>

namespace quorral {

void LoopShare::take(std::size_t amount, const std::string& taker, const boost::asio::any_io_executor& executor,
                     Clock::time_point deadline, std::function<bool()> open, std::function<void()> then,
                     std::function<void()> close) {
    amount = std::min(amount, budget.capacity);
    client = taker;
    auto granted = [this, amount, taker, executor, open, then] {
        // Bytes may be given back on any thread, so the grant is posted to the connection's own
        // loop.
        boost::asio::post(executor, [this, amount, taker, open, then] {
            if (!open()) return budget.give(amount, taker);
            // Destroying the timer cancels its wait, whose handler then sees an error and skips
            // close().
            wait.reset();
            held = amount;
            then();
        });
    };
    if (budget.take(amount, std::move(granted), client)) {
        held = amount;
        return then();
    }
    // The deadline runs on meanwhile.
    wait.emplace(executor);
    wait->expires_at(deadline);
    wait->async_wait([close = std::move(close)](boost::system::error_code ec) {
        if (!ec) close();
    });
}

void LoopShare::release() {
    // The exchange lets one caller alone see the amount, so a repeated release gives nothing back.
    if (const std::size_t share = held.exchange(0)) budget.give(share, client);
}

}  // namespace quorral
