#pragma once
// Faults a simulated link injects on command. Each rule names the commands
// it applies to (by the start of their head), how many matching commands it
// lets pass first and how often it strikes. Rules can be added and removed
// at any time from any thread.
#include "SimClock.h"
#include "SimDevice.h"
#include "common/json.h"

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorral::sim {

enum class SimFaultKind {
    // Instead of the command being carried out:
    Silence,   // no reply; reads time out
    Question,  // the "?" reply: a refusal such as "#D,d,?;" or "#D,e,?;"
    Replace,   // the reply is `text`, for example "#D,!;"
    Unplug,    // the device goes; with `bytes`, only after that many reply bytes were read
    // On the reply of the command:
    WrongGroup,    // the reply names another group ("#2" for "#1")
    InvalidUtf8,   // a 0xFF byte before the reply's final ";"
    ZeroCount,     // a byte-count head announcing 0 bytes (a spectrum with N = 0), no payload
    ShortPayload,  // the last `bytes` (1) bytes never come
    ExtraPayload,  // `bytes` (16) bytes more than announced
    Cut,           // only the first `bytes` bytes come; the rest never does
    Delay,         // the reply starts `delay` later
    NoSpectrum,    // the spectrum reply carries the no-spectrum mark 0x20
    OddSpectrum,   // the spectrum's byte count is odd
};

struct SimFaultRule {
    SimFaultKind kind = SimFaultKind::Silence;
    std::string command;  // start of the heads it applies to; empty: every command
    int skip = 0;         // matching commands let through before it strikes
    int times = 1;        // how often it strikes; -1: always
    std::optional<std::size_t> bytes;
    std::string text;
    SimTime delay{0};

    // True for the kinds that take the place of carrying the command out.
    bool replacesCommand() const;

    // {"kind": "question", "command": "#D,d,", "skip": 1, "times": 1,
    //  "bytes": 10, "text": "#D,!;", "delayMs": 50}; kinds by their names in
    // lower camel case ("wrongGroup", "invalidUtf8", ...).
    static SimFaultRule fromJson(const Json& description);
};

class SimFaults {
public:
    void add(SimFaultRule rule);
    void clear();
    // The rules still armed, in order.
    std::vector<SimFaultRule> rules() const;
    // The rule that strikes for this command head, counted as used.
    std::optional<SimFaultRule> take(std::string_view head);

    // Changes a reply as a reply fault says; other kinds leave it alone.
    static void apply(const SimFaultRule& rule, SimReply& reply);

private:
    mutable std::mutex mutex_;
    std::vector<SimFaultRule> rules_;
};

}  // namespace quorral::sim
