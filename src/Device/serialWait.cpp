/*
 * Keeps one deadline per thread and puts the enclosing one back when a scope ends, so code that
 * reads a serial can call check() without being handed the bound.
 */
#include "Device/serialWait.h"

#include <string>

namespace quorral {

thread_local std::optional<SerialWait::Bound> SerialWait::current_;

SerialWait::SerialWait(std::chrono::steady_clock::duration limit) : previous_(current_) {
    current_ = Bound{std::chrono::steady_clock::now() + limit, limit};
}

SerialWait::~SerialWait() { current_ = previous_; }

void SerialWait::check() {
    if (!current_ || std::chrono::steady_clock::now() < current_->deadline) return;
    const auto seconds = std::chrono::duration_cast<std::chrono::milliseconds>(current_->limit).count() / 1000.0;
    std::string text = std::to_string(seconds);
    // std::to_string writes six decimals: "15.000000" becomes "15." here and "15" below.
    text.erase(text.find_last_not_of('0') + 1);
    if (text.ends_with('.')) text.pop_back();
    throw SerialNotGiven("no serial within " + text + " s");
}

}  // namespace quorral
