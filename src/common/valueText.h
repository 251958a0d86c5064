#pragma once
// The text of a value inside a log line or a message.
#include "common/json.h"

#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>

namespace quorral {

// Writes a list or an object inside a message.
using ContainerText = std::string (*)(const Json&);

// The text form of a value inside a log line or a message: a text as it is
// (no quotes), an integer in decimal, a floating-point number as floatText
// ("5.0", "1e-05"), a truth value as "True" or "False", null as "None".
// Lists and objects are written by containerText; without one, as compact
// JSON.
std::string valueText(const Json& value, ContainerText containerText = nullptr);
std::string valueText(double value);
std::string valueText(std::nullptr_t);
std::string valueText(std::string_view text);
std::string valueText(const std::string& text);
std::string valueText(const char* text);

template <std::integral T>
std::string valueText(T value) {
    if constexpr (std::same_as<T, bool>) {
        return value ? "True" : "False";
    } else {
        return std::to_string(value);
    }
}

}  // namespace quorral
