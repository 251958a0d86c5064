/*
 * Keeps finished reply records in a two-level map, request key first and serial second, under one
 * mutex. get() asks find() and, on a miss, makes the record with the lock free before passing it
 * to keep(), so a slow make() holds up no other request. A stored record is a hit when its weak
 * reference still names the reading asked about; otherwise keep() overwrites it.
 */
#include "requestActions/latestRecords.h"

namespace quorral {

namespace {

// Neither ordering before the other means one shared owner. This also works once the reading is
// freed: the weak reference holds on to the control block, so a later reading cannot appear under
// the same one.
bool sameReading(const std::weak_ptr<const Measurement>& kept, const LatestRecords::Reading& reading) {
    return !kept.owner_before(reading) && !reading.owner_before(kept);
}

}  // namespace

std::shared_ptr<const LatestRecords::Record> LatestRecords::find(const std::string& serial, const std::string& key,
                                                                  const Reading& reading) {
    std::lock_guard lock(mutex);
    const auto ofKey = kept.find(key);
    if (ofKey == kept.end()) return nullptr;
    const auto found = ofKey->second.find(serial);
    if (found == ofKey->second.end()) return nullptr;
    const Kept& entry = found->second;
    return sameReading(entry.reading, reading) ? entry.record : nullptr;
}

std::shared_ptr<const LatestRecords::Record> LatestRecords::keep(const std::string& serial, const std::string& key,
                                                                  const Reading& reading,
                                                                  std::shared_ptr<const Record> record) {
    // The caller still gets its record, but requests with such a key make theirs anew each time.
    if (key.size() > maxKeyBytes) return record;
    // Made outside the lock; two requests that come at once may both make it.
    std::lock_guard lock(mutex);
    const auto ofKey = kept.find(key);
    if (ofKey != kept.end()) {
        if (const auto found = ofKey->second.find(serial); found != ofKey->second.end()) {
            // Replacing an entry leaves count as it is, since the number of stored records does
            // not change.
            found->second = Kept{reading, record};
            return record;
        }
    }
    // count covers the serials of all keys together, which kept.size() would not. When a new entry
    // meets 1024 stored ones, the whole map is dropped and the new one becomes the first; records
    // that callers still hold live on through their shared_ptr.
    if (count >= maxRecords) {
        kept.clear();
        count = 0;
    }
    kept[key].insert_or_assign(serial, Kept{reading, record});
    ++count;
    return record;
}

}  // namespace quorral
