/*
 * Turns JSON fault descriptions into rules, keeps the armed rules in order behind a mutex, and
 * rewrites simulated replies to show a fault. For a command head, take() picks the rule that
 * strikes, counts it as used and hands out a copy, so the caller can go on with it after the lock
 * is released. apply() then edits the reply's bytes and, where the head changes, its head length,
 * without touching the shared list. Kinds that take the place of the command, and Delay, pass
 * through apply() unchanged, so their effect has to come from the caller.
 */
#include "SimFaults.h"

#include "SimContent.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace quorral::sim {

namespace {

// Names are matched exactly, including case. "refuse" is a second spelling for the same kind as
// "question".
const std::pair<const char*, SimFaultKind> kKinds[] = {
    {"silence", SimFaultKind::Silence},
    {"question", SimFaultKind::Question},
    {"refuse", SimFaultKind::Question},
    {"replace", SimFaultKind::Replace},
    {"unplug", SimFaultKind::Unplug},
    {"wrongGroup", SimFaultKind::WrongGroup},
    {"invalidUtf8", SimFaultKind::InvalidUtf8},
    {"zeroCount", SimFaultKind::ZeroCount},
    {"shortPayload", SimFaultKind::ShortPayload},
    {"extraPayload", SimFaultKind::ExtraPayload},
    {"cut", SimFaultKind::Cut},
    {"delay", SimFaultKind::Delay},
    {"noSpectrum", SimFaultKind::NoSpectrum},
    {"oddSpectrum", SimFaultKind::OddSpectrum},
};

// Writes the count low byte first: 0x0102 is stored as 0x02, 0x01. The reply must already hold at
// least six bytes, which the callers check.
void setSpectrumCount(SimReply& reply, std::size_t count) {
    reply.bytes[4] = static_cast<char>(count & 0xFF);
    reply.bytes[5] = static_cast<char>((count >> 8) & 0xFF);
}

}  // namespace

// An Unplug with `bytes` set, even to 0, does not count here: the command runs, so that there is a
// reply to break off.
bool SimFaultRule::replacesCommand() const {
    return kind == SimFaultKind::Silence || kind == SimFaultKind::Question || kind == SimFaultKind::Replace ||
           (kind == SimFaultKind::Unplug && !bytes);
}

SimFaultRule SimFaultRule::fromJson(const Json& description) {
    if (!description.is_object() || !description.contains("kind")) {
        throw std::invalid_argument("a fault is an object with a \"kind\"");
    }
    SimFaultRule rule;
    const auto kind = description.at("kind").get<std::string>();
    const auto found =
        std::find_if(std::begin(kKinds), std::end(kKinds), [&](const auto& k) { return kind == k.first; });
    if (found == std::end(kKinds)) throw std::invalid_argument("unknown fault kind \"" + kind + "\"");
    rule.kind = found->second;
    if (description.contains("command")) rule.command = description.at("command").get<std::string>();
    if (description.contains("skip")) rule.skip = description.at("skip").get<int>();
    if (description.contains("times")) rule.times = description.at("times").get<int>();
    if (description.contains("bytes")) rule.bytes = description.at("bytes").get<std::size_t>();
    if (description.contains("text")) rule.text = description.at("text").get<std::string>();
    if (description.contains("delayMs")) rule.delay = std::chrono::milliseconds(description.at("delayMs").get<int>());
    // -1 is the one negative value let through, for a rule that keeps striking. A `times` of 0
    // passes too, but add() drops such a rule.
    if (rule.skip < 0 || rule.times < -1 || rule.delay.count() < 0) {
        throw std::invalid_argument("fault counts and delays must not be negative");
    }
    if (rule.kind == SimFaultKind::Replace && rule.text.empty()) {
        throw std::invalid_argument("a \"replace\" fault needs its \"text\"");
    }
    return rule;
}

void SimFaults::add(SimFaultRule rule) {
    std::lock_guard guard(mutex_);
    // take() counts down positive values only, so a stored 0 would strike without end, just like
    // -1.
    if (rule.times != 0) rules_.push_back(std::move(rule));
}

void SimFaults::clear() {
    std::lock_guard guard(mutex_);
    rules_.clear();
}

std::vector<SimFaultRule> SimFaults::rules() const {
    std::lock_guard guard(mutex_);
    return rules_;
}

// The first rule that matches and has no skips left wins; rules behind it are not counted for this
// command. An empty `command` matches every head, since a prefix of length 0 equals it.
std::optional<SimFaultRule> SimFaults::take(std::string_view head) {
    std::lock_guard guard(mutex_);
    for (auto it = rules_.begin(); it != rules_.end(); ++it) {
        if (head.substr(0, it->command.size()) != it->command) continue;
        if (it->skip > 0) {
            // Using up a skip does not end the search. With two rules for one head, the first with
            // skip 1 and the second with skip 0, the first command lowers the skip and is struck
            // by the second rule.
            --it->skip;
            continue;
        }
        // Copied before the erase below, which would leave the iterator dangling. The copy still
        // shows `times` as it was before this strike.
        SimFaultRule struck = *it;
        if (it->times > 0 && --it->times == 0) rules_.erase(it);
        return struck;
    }
    return std::nullopt;
}

void SimFaults::apply(const SimFaultRule& rule, SimReply& reply) {
    Bytes& bytes = reply.bytes;
    switch (rule.kind) {
        case SimFaultKind::WrongGroup:
            if (bytes.size() >= 2) bytes[1] = bytes[1] == '1' ? '2' : '1';
            break;
        case SimFaultKind::InvalidUtf8: {
            // Points at the last byte of the head: "#D,L;" has length 5, so 0xFF goes in at index
            // 4, before the ";". The head length grows with it, so the payload still starts right
            // after the head.
            const std::size_t at = reply.headLength > 0 ? reply.headLength - 1 : 0;
            bytes.insert(std::min(at, bytes.size()), 1, '\xFF');
            ++reply.headLength;
            break;
        }
        case SimFaultKind::ZeroCount:
            if (reply.kind == SimReply::Kind::Counted) {
                // The search starts at the end of the head, so a comma in the payload is never
                // taken for the one before the count. "#D,r,0,5,0,4;" with its payload becomes
                // "#D,r,0,5,0,0;".
                const auto comma = bytes.rfind(',', reply.headLength - 1);
                bytes = bytes.substr(0, comma + 1) + "0;";
                reply.headLength = bytes.size();
            } else if (reply.kind == SimReply::Kind::Spectrum && bytes.size() >= 6) {
                bytes.resize(6);
                setSpectrumCount(reply, 0);
            }
            break;
        case SimFaultKind::ShortPayload:
            // The inner minimum keeps the subtraction from wrapping below zero when more bytes are
            // to be dropped than the reply has.
            bytes.resize(bytes.size() - std::min(bytes.size(), rule.bytes.value_or(1)));
            break;
        case SimFaultKind::ExtraPayload:
            bytes += SimContent::pattern(0xE77A).read(rule.bytes.value_or(16), 0, rule.bytes.value_or(16));
            break;
        // Without the minimum, resize() would pad a reply shorter than `bytes` with zero bytes
        // instead of leaving it alone.
        case SimFaultKind::Cut: bytes.resize(std::min(bytes.size(), rule.bytes.value_or(0))); break;
        case SimFaultKind::NoSpectrum:
            if (reply.kind == SimReply::Kind::Spectrum && bytes.size() >= 6) {
                bytes.resize(6);
                bytes[3] = '\x20';
                setSpectrumCount(reply, 0);
            }
            break;
        case SimFaultKind::OddSpectrum:
            if (reply.kind == SimReply::Kind::Spectrum && bytes.size() > 6) {
                // Dropping one byte makes an even count odd, and the count is rewritten to match
                // what is left: 106 bytes become 105, announced as 99.
                bytes.pop_back();
                setSpectrumCount(reply, bytes.size() - 6);
            }
            break;
        default: break;
    }
}

}  // namespace quorral::sim
