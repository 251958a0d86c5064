/*
 * Builds the timing and behaviour of a simulated USB link and computes how long a packet takes on
 * it. A profile starts from a named preset, fromJson() may then override single values, and the
 * range check comes last so that it covers whatever was set.
 */
#include "SimLinkProfile.h"

#include <stdexcept>

namespace quorral::sim {

SimLinkProfile SimLinkProfile::none() { return SimLinkProfile{}; }

SimLinkProfile SimLinkProfile::usbFullSpeed() {
    SimLinkProfile profile;
    profile.name = "usb-full-speed";
    // 64 bytes at 1.5 MB/s plus 10 us: about 53 us a packet, 1.2 MB/s.
    profile.bytesPerSecond = 1.5e6;
    profile.packetLatency = SimTime(10);
    profile.replyLatency = SimTime(1000);
    return profile;
}

SimLinkProfile SimLinkProfile::fromJson(const Json& description) {
    // Shared by the plain name and the "profile" key, so both accept the same names and throw on
    // an unknown one.
    auto named = [](const std::string& name) {
        if (name == "none") return none();
        if (name == "usb-full-speed") return usbFullSpeed();
        throw std::invalid_argument("unknown link profile \"" + name + "\"");
    };
    if (description.is_string()) return named(description.get<std::string>());
    if (!description.is_object()) throw std::invalid_argument("a link profile is a name or an object");
    SimLinkProfile profile =
        description.contains("profile") ? named(description.at("profile").get<std::string>()) : none();
    // An object built on a preset keeps that preset's name even when it overrides values; one
    // without a base is called "custom".
    if (!description.contains("profile")) profile.name = "custom";
    auto micros = [&](const char* key, SimTime& target) {
        if (description.contains(key)) target = SimTime(description.at(key).get<std::int64_t>());
    };
    if (description.contains("bytesPerSecond")) profile.bytesPerSecond = description.at("bytesPerSecond").get<double>();
    micros("packetLatencyUs", profile.packetLatency);
    micros("replyLatencyUs", profile.replyLatency);
    if (description.contains("timeoutRetryMs")) {
        profile.timeoutRetry = std::chrono::milliseconds(description.at("timeoutRetryMs").get<std::int64_t>());
    }
    if (description.contains("zlp")) {
        const auto zlp = description.at("zlp").get<std::string>();
        if (zlp == "text") {
            profile.zlp = SimZlp::Text;
        } else if (zlp == "always") {
            profile.zlp = SimZlp::Always;
        } else if (zlp == "never") {
            profile.zlp = SimZlp::Never;
        } else {
            throw std::invalid_argument("zlp is \"text\", \"always\" or \"never\"");
        }
    }
    if (description.contains("bufferSize")) profile.bufferSize = description.at("bufferSize").get<int>();
    // Zero is accepted for the speed and the delays, where it means no limit or no wait, but a
    // given buffer size must be at least 1.
    if (profile.bytesPerSecond < 0 || profile.packetLatency.count() < 0 || profile.replyLatency.count() < 0 ||
        profile.timeoutRetry.count() < 0 || (profile.bufferSize && *profile.bufferSize <= 0)) {
        throw std::invalid_argument("link profile values must not be negative");
    }
    return profile;
}

SimTime SimLinkProfile::packetTime(std::size_t bytes) const {
    SimTime time = packetLatency;
    // The test also avoids a division by zero. The quotient is cut to whole microseconds: 64 bytes
    // at 1.5e6 bytes per second give 42, and with a latency of 10 the packet takes 52.
    if (bytesPerSecond > 0)
        time += SimTime(static_cast<SimTime::rep>(static_cast<double>(bytes) * 1e6 / bytesPerSecond));
    return time;
}

}  // namespace quorral::sim
