/*
 * Looks values up under keys made of raw address bytes and runs the maker only on a miss. Both
 * lookups build their key in the shared key_ and pass it to kept(), so calls must not overlap, and
 * a maker must not call back into the same cache.
 */
#include "Measurement/valueCache.h"

namespace quorral {

namespace {

void appendBytes(std::string& key, const auto& thing) {
    key.append(reinterpret_cast<const char*>(&thing), sizeof thing);
}

}  // namespace

ValueCache::Made ValueCache::kept(Map& map, const Made& source, const std::function<Made()>& make) {
    const auto found = map.find(std::string_view(key_));
    if (found != map.end()) return found->second.made;
    Made made = make();
    // A full map drops nothing: with a bound of 2, a third key is made anew at each call.
    if (map.size() < bound_) map.emplace(key_, Kept{made, source});
    return made;
}

ValueCache::Made ValueCache::value(const void* settings, const void* table, int profile, std::string_view item,
                                   const std::function<Made()>& make) {
    key_.clear();
    appendBytes(key_, settings);
    appendBytes(key_, table);
    appendBytes(key_, profile);
    // The item comes last, after parts of fixed size, so it needs no separator.
    key_ += item;
    return kept(values_, nullptr, make);
}

ValueCache::Made ValueCache::converted(const Made& value, const std::optional<std::string>& unit,
                                       const std::function<Made()>& convert) {
    key_.clear();
    const Value* address = value.get();
    appendBytes(key_, address);
    // The '+' keeps an empty unit apart from no unit.
    if (unit) {
        key_ += '+';
        key_ += *unit;
    }
    return kept(converted_, value, convert);
}

}  // namespace quorral
