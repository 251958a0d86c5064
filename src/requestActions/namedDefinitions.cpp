/*
 * Turns a store keyed by name into a list of copies, leaving the store unchanged; a definition
 * that is not an object becomes one holding just its name.
 */
#include "requestActions/namedDefinitions.h"

namespace quorral {

Json namedDefinitions(const Json& store, const std::string& nameKey, bool nameLast) {
    Json list = Json::array();
    for (auto it = store.begin(); it != store.end(); ++it) {
        Json definition = it.value().is_object() ? it.value() : Json::object();
        // Assigning to a member that exists keeps its place, so it must be erased first to end up
        // last.
        if (nameLast) definition.erase(nameKey);
        definition[nameKey] = it.key();
        list.push_back(std::move(definition));
    }
    return list;
}

}  // namespace quorral
