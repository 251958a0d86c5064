/*
 * Holds the actions behind a reader-writer lock and looks them up by walking the list from the
 * front. Lookups share the lock, appends take it alone, and contains and get both rest on find.
 */
#include "dispatch/ActionArray.h"

#include "common/valueText.h"

#include <mutex>
#include <stdexcept>
#include <string>

namespace quorral {

ActionArray::ActionArray(std::vector<std::shared_ptr<Action>> actionArray) : actions_(std::move(actionArray)) {}

std::shared_ptr<Action> ActionArray::find(std::string_view item) const {
    std::shared_lock lock(mutex_);
    // Entries must not be null, since each name is read without a check.
    for (const auto& action : actions_) {
        if (action->name == item) return action;
    }
    return nullptr;
}

std::shared_ptr<Action> ActionArray::find(const Json& item) const {
    if (!item.is_string()) return nullptr;
    return find(std::string_view(item.get_ref<const std::string&>()));
}

bool ActionArray::contains(std::string_view item) const { return find(item) != nullptr; }
bool ActionArray::contains(const Json& item) const { return find(item) != nullptr; }

std::shared_ptr<Action> ActionArray::get(std::string_view item) const {
    if (auto action = find(item)) return action;
    throw std::out_of_range("Action " + std::string(item) + " not found");
}

std::shared_ptr<Action> ActionArray::get(const Json& item) const {
    // find has released the lock when it returns; the shared pointer it gave keeps the action
    // alive.
    if (auto action = find(item)) return action;
    throw std::out_of_range("Action " + valueText(item) + " not found");
}

void ActionArray::append(std::shared_ptr<Action> action) {
    // Exclusive, because growing the vector can move the elements a search is walking.
    std::unique_lock lock(mutex_);
    actions_.push_back(std::move(action));
}

std::size_t ActionArray::size() const {
    std::shared_lock lock(mutex_);
    return actions_.size();
}

std::vector<std::shared_ptr<Action>> ActionArray::actions() const {
    // Returns a copy, so the caller can iterate without the lock and does not see later appends.
    std::shared_lock lock(mutex_);
    return actions_;
}

}  // namespace quorral
