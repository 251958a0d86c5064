#pragma once
// The base of every API action: its command name, token level and
// WebSocket-only flag, the admission rules built from those two, and the
// operation that runs the command on a Request.
#include "dispatch/EtokenRequireLevel.h"
#include "dispatch/FunctionRequirements.h"

#include <any>
#include <string>
#include <string_view>

namespace quorral {

class Request;

// Further arguments that a carrier hands through the dispatcher to the
// action, unchanged. `websocket` holds the client's connection for command
// messages of an admitted WebSocket client and is empty otherwise.
struct ActionArgs {
    std::any websocket;
};

class Action {
public:
    // Sets the defaults (empty name, requireOnWifi, not WebSocket-only) and
    // logs "Action <className> created" (category "general"). className is
    // the derived action's unit and class, such as "requestActions.login.loginAction".
    explicit Action(std::string_view className);
    virtual ~Action() = default;
    Action(const Action&) = delete;
    Action& operator=(const Action&) = delete;

    // Runs the command; results and errors go into the request. The base
    // does nothing.
    virtual void execute(Request& request, const ActionArgs& args);

    bool wsOnly() const { return _wsOnly; }
    void setWsOnly(bool value);
    EtokenRequireLevel tokenRequire() const { return _tokenRequire; }
    void setTokenRequire(EtokenRequireLevel value);
    // Always the rules of the current level and flag; replaced (with an
    // empty refusal text) whenever either is set.
    const FunctionRequirements& requirements() const { return _requirements; }

    bool canExecute(std::string_view clientIp, bool hasValidToken, bool isWebsocetPeriodic) const;
    AdmissionDecision admission(std::string_view clientIp, bool hasValidToken, bool isWebsocetPeriodic) const;

    std::string name;
    // Running the command restarts or ends the gateway, so it never runs in
    // a channel or topic.
    bool restartsGateway = false;
    // The command only reads and its reply depends on nothing but the
    // command and the moment: alike requests due at one tick of a channel
    // share one reply.
    bool readsOnly = false;

private:
    EtokenRequireLevel _tokenRequire = EtokenRequireLevel::requireOnWifi;
    bool _wsOnly = false;
    FunctionRequirements _requirements{EtokenRequireLevel::requireOnWifi, false};
};

}  // namespace quorral
