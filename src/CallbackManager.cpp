/*
 * Keeps a list of callbacks for an event and runs it when the event is raised. Registration and
 * raising share the map under one mutex, which is released before a callback runs, so a callback
 * may itself register or raise without deadlock; what it registers for the event being raised
 * first runs at the next raise.
 */
#include "CallbackManager.h"

#include <iostream>
#include <stdexcept>

namespace quorral {

namespace {
// Indexed by the enumerator's number, so the rows must keep the order of EventName. With six rows
// isMember accepts 0 to 5.
constexpr std::pair<std::string_view, std::string_view> names[] = {
    {"SET_CONFIG", "set config"},
    {"NEW_PASSWORD", "new password"},
    {"DOWNLOAD_START", "download started"},
    {"DOWNLOAD_FINISH", "download finished"},
    {"UPDATE_START", "update started"},
    {"AFD_DOWNLOAD_PROGRESS", "download progress"},
};

bool isMember(EventName e) {
    auto i = static_cast<int>(e);
    return i >= 0 && i < static_cast<int>(std::size(names));
}
}  // namespace

std::string_view eventValueText(EventName e) { return isMember(e) ? names[static_cast<int>(e)].second : ""; }

std::string eventFullName(EventName e) {
    return isMember(e) ? "EventName." + std::string(names[static_cast<int>(e)].first)
                       : "EventName." + std::to_string(static_cast<int>(e));
}

void EventManager::registerCallback(EventName event_name, EventCallback callback) {
    if (!isMember(event_name)) throw std::invalid_argument("Wrong event type");
    std::lock_guard lock(mutex_);
    auto& slot = _callbacks[event_name];
    // A trigger may still be walking the old list, so the callback is appended to a copy.
    auto next = slot ? std::make_shared<CallbackList>(*slot) : std::make_shared<CallbackList>();
    next->push_back(std::move(callback));
    slot = std::move(next);
}

void EventManager::trigger(EventName event_name, const Json& args) const {
    std::shared_ptr<const CallbackList> list;
    {
        std::lock_guard lock(mutex_);
        auto it = _callbacks.find(event_name);
        if (it == _callbacks.end()) return;
        list = it->second;
    }
    for (const auto& callback : *list) {
        try {
            callback(args);
        } catch (const std::exception& e) {
            std::cout << "Error in callback for " << eventFullName(event_name) << ": " << e.what() << std::endl;
        } catch (...) {
            std::cout << "Error in callback for " << eventFullName(event_name) << ": unknown error" << std::endl;
        }
    }
}

}  // namespace quorral
