#pragma once
// Values made while one reading after another of the same instrument is
// read again, for one reply built over its history. A result item ("P45.3"
// of profile 1) gives the same value under the same settings every second,
// and the same copy in a unit: the cache hands back the value made the
// first time instead of making it again. Values are never changed once
// made, so sharing them is safe. Holds at most `bound` values of each
// kind; beyond that, values are made as without a cache.
#include "Measurement/MeasurementValues.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quorral {

class ValueCache {
public:
    using Made = std::shared_ptr<const Value>;

    explicit ValueCache(std::size_t bound = 65536) : bound_(bound) {}

    // The value made by make() for item of profile under the settings and
    // letter table at the given addresses; make() runs when none is kept.
    // A value that could not be made (make() threw) is never kept.
    Made value(const void* settings, const void* table, int profile, std::string_view item,
               const std::function<Made()>& make);

    // The copy of value (not null) in unit made by convert(); convert() runs
    // when none is kept. A conversion that failed (convert() threw) is never
    // kept. The cache holds value while it keeps its copy.
    Made converted(const Made& value, const std::optional<std::string>& unit, const std::function<Made()>& convert);

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
    };
    // The value made from a key; for a copy, also the value it was made of
    // (so that no other value can take its address while the copy is kept).
    struct Kept {
        Made made;
        Made source;
    };
    using Map = std::unordered_map<std::string, Kept, Hash, std::equal_to<>>;

    Made kept(Map& map, const Made& source, const std::function<Made()>& make);

    std::size_t bound_;
    std::string key_;
    Map values_;
    Map converted_;
};

}  // namespace quorral
