#pragma once
// An endpoint object that plays a script: each read takes the next packet
// (or failure) from a queue, and an empty queue reads as an empty packet.
// Every write and read is recorded with the sizes and time-outs asked.
#include "Device/ConnectionInterface.h"
#include "Device/Disconnected.h"
#include "Device/EndPoint.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorral::test {

struct Step {
    Bytes packet;
    std::exception_ptr failure;
};

inline Step packet(Bytes bytes) { return {std::move(bytes), nullptr}; }
template <class E>
Step failing(E error) {
    return {{}, std::make_exception_ptr(std::move(error))};
}
inline Step unplugged() { return failing(Disconnected()); }
inline Step timedOut() { return failing(UsbError(-7, "Operation timed out")); }

// n bytes starting with "#1" and ending with `last`.
inline Bytes bytesOf(std::size_t n, char last, char fill = 'a') {
    Bytes b(n, fill);
    if (n >= 2) b.replace(0, 2, "#1");
    if (n > 0) b.back() = last;
    return b;
}

class ScriptedEndPoint : public EndPoint {
public:
    struct Read {
        int size;
        int timeout;
    };
    struct Write {
        Bytes data;
        int timeout;
    };

    explicit ScriptedEndPoint(std::optional<int> bufferSize = std::nullopt) : bufferSize_(bufferSize) {}

    void script(std::vector<Step> steps) {
        std::lock_guard lock(m_);
        for (auto& s : steps) steps_.push_back(std::move(s));
    }
    void failNextWrite(std::exception_ptr failure) {
        std::lock_guard lock(m_);
        writeFailure_ = std::move(failure);
    }
    void forget() {
        std::lock_guard lock(m_);
        reads_.clear();
        writes_.clear();
    }
    void dropScript() {
        std::lock_guard lock(m_);
        steps_.clear();
    }
    std::vector<Read> reads() const {
        std::lock_guard lock(m_);
        return reads_;
    }
    std::vector<int> readTimeouts() const {
        std::vector<int> out;
        for (const auto& r : reads()) out.push_back(r.timeout);
        return out;
    }
    std::vector<Write> writes() const {
        std::lock_guard lock(m_);
        return writes_;
    }
    std::size_t pending() const {
        std::lock_guard lock(m_);
        return steps_.size();
    }

    void write(std::string_view data, int timeout) override {
        std::lock_guard lock(m_);
        if (writeFailure_) std::rethrow_exception(std::exchange(writeFailure_, nullptr));
        writes_.push_back({Bytes(data), timeout});
    }
    Bytes read(int size, int timeout) override {
        std::lock_guard lock(m_);
        reads_.push_back({size, timeout});
        if (steps_.empty()) return {};
        Step next = std::move(steps_.front());
        steps_.pop_front();
        if (next.failure) std::rethrow_exception(next.failure);
        return next.packet;
    }
    std::optional<int> get_buffer_size() const override { return bufferSize_; }

private:
    mutable std::mutex m_;
    std::optional<int> bufferSize_;
    std::deque<Step> steps_;
    std::exception_ptr writeFailure_;
    std::vector<Read> reads_;
    std::vector<Write> writes_;
};

// What a call ended with, as one comparable text: "reply <bytes>",
// "Disconnected", "UsbError <code>", "LinkError <message> | <cause>" or
// "error <text>".
template <class Call>
std::string outcome(Call&& call) {
    try {
        return "reply " + Bytes(call());
    } catch (const Disconnected&) {
        return "Disconnected";
    } catch (const UsbError& e) {
        return "UsbError " + std::to_string(e.code());
    } catch (const LinkError& e) {
        return "LinkError " + e.message() + " | " + e.cause();
    } catch (const std::exception& e) {
        return std::string("error ") + e.what();
    }
}

// Whether another thread can take and give back the link. A link left
// taken would block that thread; the wait is bounded so that the test fails
// instead of hanging.
inline bool linkIsFree(ConnectionInterface& link) {
    auto taken = std::async(std::launch::async, [&link] {
        link.begin_transaction();
        link.end_transaction();
    });
    if (taken.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // The thread is stuck on the link and cannot be joined.
        std::fputs("the link is still taken\n", stderr);
        std::abort();
    }
    taken.get();
    return true;
}

}  // namespace quorral::test
