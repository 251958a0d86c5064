#pragma once
// "setConfig": installs a new settings document, or the built-in one, and
// on request ("Reload") tells the WebSocket clients to reload; when the
// "app" section changed, the restart follows half a second after the
// answer. A document without both an "app" and a "ui" object, or with a
// setting of the wrong kind or outside its range, is refused ("Invalid
// configuration: <setting>"); so is one beyond the store's bounds or one
// that cannot be written (a full disk). A refused document changes nothing.
#include "dispatch/Action.h"

#include <chrono>
#include <functional>

namespace quorral {

class EventManager;

class setConfigAction : public Action {
public:
    static constexpr std::chrono::milliseconds delay{500};

    // `restart` asks for the program's restart; by default `delay` later,
    // on the exit manager's timer.
    explicit setConfigAction(EventManager& eventManager, std::function<void()> restart = {});
    void execute(Request& request, const ActionArgs& args) override;

    EventManager& eventManager;

private:
    std::function<void()> restart_;
};

}  // namespace quorral
