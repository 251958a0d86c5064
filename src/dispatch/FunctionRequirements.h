#pragma once
// The admission rules of one action: whether a client may run it, decided
// from the action's WebSocket-only flag and token level, the client's
// address, whether it holds a valid login token and whether the request
// came over WebSocket (or from a channel tick).
#include "dispatch/EtokenRequireLevel.h"

#include <atomic>
#include <string>
#include <string_view>

namespace quorral {

inline constexpr std::string_view websocketOnlyRefusal = "Request is websocket only";
inline constexpr std::string_view missingTokenRefusal = "Invalid or missing token";

// The outcome of one admission question. `refusal` is empty when admitted,
// else one of the two refusal texts above.
struct AdmissionDecision {
    bool admitted = false;
    std::string_view refusal;
};

class FunctionRequirements {
public:
    explicit FunctionRequirements(EtokenRequireLevel tokenRequire, bool websocketOnly = false);
    FunctionRequirements(const FunctionRequirements& other);
    FunctionRequirements& operator=(const FunctionRequirements& other);

    // The rules themselves, with the build parameter alwaysToken passed in:
    // 1. WebSocket-only and not a WebSocket request: refused.
    // 2. A valid token: admitted.
    // 3. A WebSocket request: admitted.
    // 4. "127.0.0.1", "127.0.1.1" or "192.168.5.1" (exact text) while
    //    alwaysToken is false: admitted.
    // 5. The level asks no token from this address: admitted.
    // 6. Otherwise refused for the missing token.
    static AdmissionDecision decide(EtokenRequireLevel level, bool websocketOnly, bool alwaysToken,
                                    std::string_view ip, bool hastoken, bool isWebsocket);

    // Whether `level` asks a client at `ip` for a token: on the access-point
    // subnet only requireOnAccessPoint does; elsewhere (the empty address
    // included) requireOnWifi and requireOnAccessPoint do.
    static bool doesRequireToken(EtokenRequireLevel level, std::string_view ip);
    bool doesRequireToken(std::string_view ip) const { return doesRequireToken(tokenRequireLevel, ip); }

    // decide() under this build's alwaysToken. A refusal also leaves its text
    // in lastExecBlockMessage(); callers that need the text of their own
    // decision use decision() instead of reading it back.
    AdmissionDecision decision(std::string_view ip, bool hastoken, bool isWebsocket = false) const;
    bool canExec(std::string_view ip, bool hastoken, bool isWebsocket = false) const;

    // The text of the latest refusal made through this object; empty before.
    std::string lastExecBlockMessage() const;

    EtokenRequireLevel tokenRequireLevel;
    bool websocketOnly;

private:
    // Points at one of the two refusal literals (or at "").
    mutable std::atomic<const char*> lastExecBlockMessage_{""};
};

}  // namespace quorral
