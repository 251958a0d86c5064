#pragma once
// The reply records of the instruments' latest readings, made once per
// reading and kind of request: clients that poll "getResults" many times a
// second share the record made from the reading they all see, until the
// next reading replaces it.
//
// A record remembers which reading it was made from without keeping that
// reading: a replaced reading is freed where the store lets go of it, not
// by the next request that asks (on the channels' loop, at its next tick).
#include "dispatch/RenderedJson.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace quorral {

class Measurement;

class LatestRecords {
public:
    using Reading = std::shared_ptr<const Measurement>;
    struct Record {
        RenderedJson entry;    // the record as reply text
        bool complete = true;  // every value was brought into the unit
    };

    // Records kept at most; a longer request key is not kept.
    static constexpr std::size_t maxRecords = 1024;
    static constexpr std::size_t maxKeyBytes = 512;

    // The record of `reading` for requests that `key` describes, made by
    // `make` (returning a Record) unless it was made for the same reading
    // and key before.
    template <class Make>
    std::shared_ptr<const Record> get(const std::string& serial, const std::string& key, const Reading& reading,
                                      Make&& make) {
        if (auto record = find(serial, key, reading)) return record;
        return keep(serial, key, reading, std::make_shared<const Record>(make()));
    }

private:
    struct Kept {
        // Compared by owner: the reading need not live on for that.
        std::weak_ptr<const Measurement> reading;
        std::shared_ptr<const Record> record;
    };
    std::shared_ptr<const Record> find(const std::string& serial, const std::string& key, const Reading& reading);
    std::shared_ptr<const Record> keep(const std::string& serial, const std::string& key, const Reading& reading,
                                       std::shared_ptr<const Record> record);

    std::mutex mutex;
    // By request key, then by serial: a lookup copies no text.
    std::unordered_map<std::string, std::unordered_map<std::string, Kept>> kept;
    std::size_t count = 0;
};

}  // namespace quorral
