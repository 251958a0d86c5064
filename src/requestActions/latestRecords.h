#pragma once
// The reply records of the instruments' latest readings, made once per
// reading and kind of request: clients that poll "getResults" many times a
// second share the record made from the reading they all see, until the
// next reading replaces it.
#include "UserInterface/RenderedJson.h"

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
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
    // `make` unless it was made for the same reading and key before.
    std::shared_ptr<const Record> get(const std::string& serial, const std::string& key, const Reading& reading,
                                      const std::function<Record()>& make);

private:
    struct Kept {
        Reading reading;
        std::shared_ptr<const Record> record;
    };
    std::mutex mutex;
    std::map<std::pair<std::string, std::string>, Kept> kept;
};

}  // namespace quorral
