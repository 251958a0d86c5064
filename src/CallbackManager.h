#pragma once
// The in-process event bus: callbacks run synchronously in the raising
// thread, in registration order; a failing callback is reported on the
// standard output and skipped.
#include "common/json.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quorral {

enum class EventName { SET_CONFIG, NEW_PASSWORD, DOWNLOAD_START, DOWNLOAD_FINISH, UPDATE_START, AFD_DOWNLOAD_PROGRESS };

// "set config", "new password", ...
std::string_view eventValueText(EventName e);
// "EventName.SET_CONFIG", ...
std::string eventFullName(EventName e);

// The event's arguments: null for events without any, the carried record or
// text, or an object of named values (AFD_DOWNLOAD_PROGRESS: "file",
// "downloadProcess").
using EventCallback = std::function<void(const Json& args)>;

class EventManager {
public:
    // Throws std::invalid_argument("Wrong event type") for a value that is
    // not a member of EventName.
    void registerCallback(EventName event_name, EventCallback callback);
    void trigger(EventName event_name, const Json& args = nullptr) const;

private:
    using CallbackList = std::vector<EventCallback>;
    mutable std::mutex mutex_;
    // Lists are replaced, never changed in place, so a trigger can run a
    // snapshot without holding the lock.
    std::map<EventName, std::shared_ptr<const CallbackList>> _callbacks;
};

}  // namespace quorral
