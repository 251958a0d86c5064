/*
 * Decides whether a client may run an action and remembers the text of the last refusal. canExec
 * goes through decision, which feeds this object's level and flag and the build parameter to the
 * static decide. Only a refusal updates the remembered text, so it survives later admissions.
 */
#include "dispatch/FunctionRequirements.h"

#include "loadBuildParams.h"

#include <array>

namespace quorral {

namespace {

constexpr std::string_view accessPointPrefix = "192.168.5.";
constexpr std::array<std::string_view, 3> localAddresses = {"127.0.0.1", "127.0.1.1", "192.168.5.1"};

// Both refusal texts are literals, so the stored pointer stays valid.
constexpr const char* websocketOnlyText = "Request is websocket only";
constexpr const char* missingTokenText = "Invalid or missing token";

}  // namespace

FunctionRequirements::FunctionRequirements(EtokenRequireLevel tokenRequire, bool websocketOnly)
    : tokenRequireLevel(tokenRequire), websocketOnly(websocketOnly) {}

// The atomic cannot be copied, so a copy starts with no refusal text, just as assignment clears
// it.
FunctionRequirements::FunctionRequirements(const FunctionRequirements& other)
    : tokenRequireLevel(other.tokenRequireLevel), websocketOnly(other.websocketOnly) {}

FunctionRequirements& FunctionRequirements::operator=(const FunctionRequirements& other) {
    tokenRequireLevel = other.tokenRequireLevel;
    websocketOnly = other.websocketOnly;
    lastExecBlockMessage_.store("");
    return *this;
}

bool FunctionRequirements::doesRequireToken(EtokenRequireLevel level, std::string_view ip) {
    if (ip.starts_with(accessPointPrefix)) return level == EtokenRequireLevel::requireOnAccessPoint;
    return level == EtokenRequireLevel::requireOnWifi || level == EtokenRequireLevel::requireOnAccessPoint;
}

AdmissionDecision FunctionRequirements::decide(EtokenRequireLevel level, bool websocketOnly, bool alwaysToken,
                                               std::string_view ip, bool hastoken, bool isWebsocket) {
    // Tested first, so even a valid token does not open a WebSocket-only action to other requests.
    if (websocketOnly && !isWebsocket) return {false, websocketOnlyRefusal};
    if (hastoken || isWebsocket) return {true, {}};
    if (!alwaysToken) {
        for (auto local : localAddresses) {
            if (ip == local) return {true, {}};
        }
    }
    if (!doesRequireToken(level, ip)) return {true, {}};
    return {false, missingTokenRefusal};
}

AdmissionDecision FunctionRequirements::decision(std::string_view ip, bool hastoken, bool isWebsocket) const {
    const auto result = decide(tokenRequireLevel, websocketOnly, buildParams().alwaysToken, ip, hastoken, isWebsocket);
    if (!result.admitted) {
        // The atomic holds a plain pointer, so the refusal is mapped to a literal that outlives
        // the call.
        lastExecBlockMessage_.store(result.refusal == websocketOnlyRefusal ? websocketOnlyText : missingTokenText);
    }
    return result;
}

bool FunctionRequirements::canExec(std::string_view ip, bool hastoken, bool isWebsocket) const {
    return decision(ip, hastoken, isWebsocket).admitted;
}

std::string FunctionRequirements::lastExecBlockMessage() const { return lastExecBlockMessage_.load(); }

}  // namespace quorral
