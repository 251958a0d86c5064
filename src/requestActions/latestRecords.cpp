#include "requestActions/latestRecords.h"

namespace quorral {

std::shared_ptr<const LatestRecords::Record> LatestRecords::get(const std::string& serial, const std::string& key,
                                                                 const Reading& reading,
                                                                 const std::function<Record()>& make) {
    if (key.size() > maxKeyBytes) return std::make_shared<const Record>(make());
    auto name = std::make_pair(serial, key);
    {
        std::lock_guard lock(mutex);
        const auto found = kept.find(name);
        if (found != kept.end() && found->second.reading == reading) return found->second.record;
    }
    // Made outside the lock; two requests that come at once may both make it.
    auto record = std::make_shared<const Record>(make());
    std::lock_guard lock(mutex);
    if (kept.size() >= maxRecords && !kept.count(name)) kept.clear();
    kept[std::move(name)] = Kept{reading, record};
    return record;
}

}  // namespace quorral
