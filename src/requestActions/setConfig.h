#pragma once
// "setConfig": installs a new settings document, or the built-in one, half
// a second after the answer, and on request ("Reload") tells the WebSocket
// clients to reload. A document with a setting of the wrong kind is refused
// ("Invalid configuration: <setting>") and nothing is installed.
#include "requestActions/Action.h"

#include <chrono>
#include <functional>

namespace quorral {

class EventManager;

class setConfigAction : public Action {
public:
    static constexpr std::chrono::milliseconds delay{500};
    // Runs `job` after `delay` on a thread of its own; tests replace it.
    using Scheduler = std::function<void(std::function<void()> job)>;

    explicit setConfigAction(EventManager& eventManager, Scheduler schedule = {});
    void execute(Request& request, const ActionArgs& args) override;

    EventManager& eventManager;

private:
    Scheduler schedule_;
};

}  // namespace quorral
