/*
 * Decides by the stored JSON type alone, so each number kind is read in its own type and text
 * counts by its length, not by what it spells.
 */
#include "common/truthy.h"

#include <cstdint>
#include <string>

namespace quorral {

bool truthy(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            return false;
        case Json::value_t::boolean:
            return value.get<bool>();
        case Json::value_t::number_integer:
            return value.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned:
            return value.get<std::uint64_t>() != 0;
        case Json::value_t::number_float:
            return value.get<double>() != 0.0;  // NaN is true
        case Json::value_t::string:
            return !value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
        case Json::value_t::binary:
            return !value.empty();
    }
    // Reached only for a type value outside the enumerators listed above, which then counts as
    // false.
    return false;
}

}  // namespace quorral
