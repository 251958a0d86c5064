#pragma once
// The JSON value type used throughout the gateway: members keep the order in
// which they were added.
#include <nlohmann/json.hpp>

#include <optional>
#include <utility>

namespace quorral {

using Json = nlohmann::ordered_json;

// The value as JSON, or null when it is absent.
template <class T>
Json orNull(const std::optional<T>& value) {
    return value ? Json(*value) : Json();
}

// The value in the given JSON form, or null when it is absent.
template <class T, class Form>
Json orNull(const std::optional<T>& value, Form&& form) {
    return value ? Json(std::forward<Form>(form)(*value)) : Json();
}

}  // namespace quorral
