#pragma once
// The table of actions, searched by command name in registration order.
// It only grows; appends may run while other threads search it, and a
// search sees the table either before or after an append.
#include "common/json.h"
#include "dispatch/Action.h"

#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quorral {

class ActionArray {
public:
    ActionArray() = default;
    explicit ActionArray(std::vector<std::shared_ptr<Action>> actionArray);

    // Whether some action carries the name; a value that is not text
    // matches no name.
    bool contains(std::string_view item) const;
    bool contains(const Json& item) const;
    bool contains(const char* item) const { return contains(std::string_view(item)); }
    bool contains(const std::string& item) const { return contains(std::string_view(item)); }

    // The first action of that name. Throws std::out_of_range("Action <item> not found").
    std::shared_ptr<Action> get(std::string_view item) const;
    std::shared_ptr<Action> get(const Json& item) const;
    std::shared_ptr<Action> get(const char* item) const { return get(std::string_view(item)); }
    std::shared_ptr<Action> get(const std::string& item) const { return get(std::string_view(item)); }

    // The first action of that name, or null.
    std::shared_ptr<Action> find(std::string_view item) const;
    std::shared_ptr<Action> find(const Json& item) const;
    std::shared_ptr<Action> find(const char* item) const { return find(std::string_view(item)); }
    std::shared_ptr<Action> find(const std::string& item) const { return find(std::string_view(item)); }

    // Adds at the end without looking at the name: an action whose name is
    // already taken is never found.
    void append(std::shared_ptr<Action> action);

    std::size_t size() const;
    // The actions in registration order.
    std::vector<std::shared_ptr<Action>> actions() const;

private:
    mutable std::shared_mutex mutex_;
    std::vector<std::shared_ptr<Action>> actions_;
};

}  // namespace quorral
