/*
 * Turns JSON and plain C++ values into message text. Scalar JSON kinds return directly from the
 * switch, with floating-point numbers going through floatText in both the JSON and the plain
 * overload, so they read alike. Arrays, objects and binary values leave the switch for the shared
 * last line.
 */
#include "common/valueText.h"

#include "common/numberText.h"

#include <cstdint>

namespace quorral {

std::string valueText(const Json& value, ContainerText containerText) {
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            return "None";
        case Json::value_t::boolean:
            return value.get<bool>() ? "True" : "False";
        case Json::value_t::number_integer:
            return std::to_string(value.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return std::to_string(value.get<std::uint64_t>());
        case Json::value_t::number_float:
            return floatText(value.get<double>());
        case Json::value_t::string:
            return value.get<std::string>();
        case Json::value_t::array:
        case Json::value_t::object:
        case Json::value_t::binary:
            break;
    }
    // The replace handler substitutes invalid UTF-8, where the default handler would throw while a
    // message is being built.
    return containerText ? containerText(value) : value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string valueText(double value) {
    return floatText(value);
}

std::string valueText(std::nullptr_t) {
    return "None";
}

std::string valueText(std::string_view text) {
    return std::string(text);
}

std::string valueText(const std::string& text) {
    return text;
}

std::string valueText(const char* text) {
    // Building a std::string from a null pointer is undefined, so null is caught first.
    return text ? std::string(text) : std::string("None");
}

}  // namespace quorral
