#pragma once
// Helpers shared by the request-dispatch tests.
#include "dispatch/Request.h"
#include "config.h"
#include "dispatch/Action.h"

#include <functional>
#include <string>

namespace quorral::test {

// Sets the live setting "echo" for one test and puts the previous value back.
class EchoSetting {
public:
    explicit EchoSetting(const Json& value) : previous_(config().get("echo")) { set(value); }
    ~EchoSetting() { set(previous_); }
    EchoSetting(const EchoSetting&) = delete;
    EchoSetting& operator=(const EchoSetting&) = delete;

private:
    static void set(const Json& value) {
        config().editConfigData([&](Json& document) { document["app"]["echo"] = value; });
    }
    Json previous_;
};

// An action whose execute is given by the test.
class ScriptedAction : public Action {
public:
    using Body = std::function<void(Request&, const ActionArgs&)>;
    ScriptedAction(std::string commandName, EtokenRequireLevel level, Body body, bool websocketOnly = false)
        : Action("tests.ScriptedAction"), body_(std::move(body)) {
        name = std::move(commandName);
        setTokenRequire(level);
        setWsOnly(websocketOnly);
    }
    void execute(Request& request, const ActionArgs& args) override {
        if (body_) body_(request, args);
    }

private:
    Body body_;
};

}  // namespace quorral::test
