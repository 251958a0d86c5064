#pragma once
// A scripted instrument link for the command-set tests. Text exchanges are
// answered from a table of command -> replies; raw writes are answered by
// packets that read() serves one by one inside the transaction. Every call
// is recorded in order. Misuse of the link that would hang or fail on the
// real USB link (a second begin_transaction, a raw read or write outside a
// transaction, an exchange or clear_queue inside one) is recorded as a
// violation and fails the call.
#include "Device/ConnectionInterface.h"
#include "Device/Disconnected.h"
#include "Device/LogEnabler.h"

#include <libusb.h>

#include <deque>
#include <exception>
#include <map>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace quorral::test {

// A reply or packet, or the failure that takes its place.
using Packet = std::variant<std::string, std::exception_ptr>;

inline std::exception_ptr timeoutFailure() { return std::make_exception_ptr(UsbError(LIBUSB_ERROR_TIMEOUT, "Operation timed out")); }
inline std::exception_ptr disconnectedFailure() { return std::make_exception_ptr(Disconnected()); }
inline std::exception_ptr linkFailure(const std::string& cause) {
    return std::make_exception_ptr(LinkError("reading single", cause));
}

// `size` bytes of varied content (including ";" and ",").
inline std::string payload(std::size_t size, unsigned seed = 7) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 31 + seed) % 256);
    return out;
}

// `bytes` cut into packets of `size` bytes.
inline std::vector<Packet> inPackets(const std::string& bytes, std::size_t size = 64) {
    std::vector<Packet> packets;
    for (std::size_t i = 0; i < bytes.size(); i += size) packets.emplace_back(bytes.substr(i, size));
    return packets;
}

class ScriptedLink : public ConnectionInterface {
public:
    struct Call {
        std::string kind;  // exchange, write, read, begin, end, clear
        std::string text;  // the command or written bytes; the packet read
        int timeout = 0;
        bool addToLog = true;
        bool logOn = true;  // the watched log switch at the time of the call
    };

    explicit ScriptedLink(int defaultTimeout = 4000) : ConnectionInterface(defaultTimeout, 64) {}

    // Answers for a text exchange of `command`, served in order; the last
    // answer repeats until another one is added.
    ScriptedLink& reply(const std::string& command, Packet answer) {
        exchanges_[command].answers.push_back(std::move(answer));
        return *this;
    }
    // The answer for `command` while no answer is scripted for it.
    ScriptedLink& fallback(const std::string& command, std::string answer) {
        fallbacks_[command] = std::move(answer);
        return *this;
    }
    // Packets for read() after a raw write that begins with `prefix` (the
    // longest matching prefix wins). Each call adds one answer; answers are
    // served in order and the last one repeats. After the packets, read()
    // times out.
    ScriptedLink& packets(const std::string& prefix, std::vector<Packet> answer) {
        raw_[prefix].answers.push_back(std::move(answer));
        return *this;
    }
    // Forgets every scripted answer.
    void clearScript() {
        exchanges_.clear();
        fallbacks_.clear();
        raw_.clear();
        writeFailures_.clear();
    }
    // A failure of the next raw write that begins with `prefix`.
    ScriptedLink& failWrite(const std::string& prefix, std::exception_ptr failure) {
        writeFailures_[prefix] = std::move(failure);
        return *this;
    }
    void watch(LogEnablerPtr condition) { watched_ = std::move(condition); }
    // Forgets the record (not the script).
    void forget() {
        calls.clear();
        violations.clear();
    }

    // The commands of text exchanges and the raw writes, in order.
    std::vector<std::string> sent() const {
        std::vector<std::string> out;
        for (const auto& call : calls) {
            if (call.kind == "exchange" || call.kind == "write") out.push_back(call.text);
        }
        return out;
    }
    std::vector<Call> of(const std::string& kind) const {
        std::vector<Call> out;
        for (const auto& call : calls) {
            if (call.kind == kind) out.push_back(call);
        }
        return out;
    }
    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        for (const auto& call : calls) out.push_back(call.kind);
        return out;
    }
    bool held() const { return held_; }

    void write(std::string_view command, int timeout, bool add_to_Log = true) override {
        record("write", std::string(command), timeout, add_to_Log);
        if (!held_) violation("write without begin_transaction");
        pending_.clear();
        for (auto it = writeFailures_.begin(); it != writeFailures_.end(); ++it) {
            if (command.starts_with(it->first)) {
                const auto failure = it->second;
                writeFailures_.erase(it);
                std::rethrow_exception(failure);
            }
        }
        const std::string* best = nullptr;
        for (const auto& [prefix, answers] : raw_) {
            if (command.starts_with(prefix) && (best == nullptr || prefix.size() > best->size())) best = &prefix;
        }
        if (best != nullptr) {
            const auto& answer = raw_[*best].next();
            pending_.assign(answer.begin(), answer.end());
        }
    }

    Bytes read(int timeout) override {
        if (!held_) {
            record("read", "", timeout, true);
            violation("read without begin_transaction");
        }
        if (pending_.empty()) {
            record("read", "", timeout, true);
            std::rethrow_exception(timeoutFailure());
        }
        Packet next = pending_.front();
        pending_.pop_front();
        if (auto* failure = std::get_if<std::exception_ptr>(&next)) {
            record("read", "", timeout, true);
            std::rethrow_exception(*failure);
        }
        record("read", std::get<std::string>(next), timeout, true);
        return std::get<std::string>(next);
    }

    void begin_transaction() override {
        record("begin", "", 0, true);
        if (held_) violation("begin_transaction while the link is held: the lock would never be given back");
        held_ = true;
    }
    void end_transaction() override {
        record("end", "", 0, true);
        if (!held_) violation("end_transaction without begin_transaction");
        held_ = false;
        pending_.clear();
    }

    Bytes read_single(std::string_view command, bool add_to_Log = true, int timeout = 5000) override {
        record("exchange", std::string(command), timeout, add_to_Log);
        if (held_) violation("exchange while the link is held: the lock would never be given back");
        auto found = exchanges_.find(std::string(command));
        if (found == exchanges_.end()) {
            const auto fallback = fallbacks_.find(std::string(command));
            if (fallback != fallbacks_.end()) return fallback->second;
            throw LinkError("reading single", "no readsingle data");
        }
        const Packet answer = found->second.next();
        if (auto* failure = std::get_if<std::exception_ptr>(&answer)) std::rethrow_exception(*failure);
        return std::get<std::string>(answer);
    }

    std::string read_singleStr(std::string_view command, bool add_to_Log = true, int timeout = 5000) override {
        const std::string reply = read_single(command, add_to_Log, timeout);
        if (reply.substr(0, 2) != command.substr(0, 2)) {
            clear_queue();
            throw LinkError("reading single", "checkResponse failed");
        }
        return reply;
    }

    void clear_queue() override {
        record("clear", "", 0, true);
        if (held_) violation("clear_queue while the link is held: the lock would never be given back");
    }

    std::vector<Call> calls;
    std::vector<std::string> violations;

private:
    void record(const std::string& kind, std::string text, int timeout, bool addToLog) {
        calls.push_back({kind, std::move(text), timeout, addToLog, watched_ ? static_cast<bool>(*watched_) : true});
    }
    void violation(const std::string& text) {
        violations.push_back(text);
        throw std::logic_error(text);
    }

    // Answers served in order; the last one served repeats until another
    // one is added.
    template <class T>
    struct Script {
        std::deque<T> answers;
        bool frontServed = false;
        const T& next() {
            if (frontServed && answers.size() > 1) answers.pop_front();
            frontServed = true;
            return answers.front();
        }
    };

    std::map<std::string, Script<Packet>> exchanges_;
    std::map<std::string, std::string> fallbacks_;
    std::map<std::string, Script<std::vector<Packet>>> raw_;
    std::map<std::string, std::exception_ptr> writeFailures_;
    std::deque<Packet> pending_;
    LogEnablerPtr watched_;
    bool held_ = false;
};

}  // namespace quorral::test
