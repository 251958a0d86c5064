#include "requestActions/latestRecords.h"

#include "Measurement/measurement.h"

#include <gtest/gtest.h>

using namespace quorral;

namespace {

LatestRecords::Record record(int number, bool complete = true) {
    LatestRecords::Record made{RenderedJson(100), complete};
    made.entry.value(Json(number));
    return made;
}

}  // namespace

TEST(LatestRecords, MadeOncePerReadingAndKey) {
    LatestRecords records;
    int made = 0;
    auto make = [&] {
        ++made;
        return record(made, made % 2 == 1);
    };
    const auto first = std::make_shared<const Measurement>();
    const auto second = std::make_shared<const Measurement>();
    const std::string longKey(LatestRecords::maxKeyBytes + 1, 'k');
    const struct {
        std::string serial;
        std::string key;
        LatestRecords::Reading reading;
        int record;  // the record given: the number of the call that made it
    } calls[] = {
        {"A", "c", first, 1},     {"A", "c", first, 1},   // kept
        {"A", "a", first, 2},     {"B", "c", first, 3},   // another key, another instrument
        {"A", "c", second, 4},    {"A", "c", second, 4},  // a new reading replaces it
        {"A", "c", first, 5},                             // only the latest is kept
        {"A", longKey, first, 6}, {"A", longKey, first, 7},  // a long key is never kept
    };
    for (const auto& call : calls) {
        const auto kept = records.get(call.serial, call.key, call.reading, make);
        EXPECT_EQ(kept->entry.jsonText(), std::to_string(call.record)) << call.serial << " " << call.key.substr(0, 8);
        EXPECT_EQ(kept->complete, call.record % 2 == 1);
    }
}

TEST(LatestRecords, KeepsABoundedNumber) {
    LatestRecords records;
    const auto reading = std::make_shared<const Measurement>();
    int made = 0;
    auto make = [&] { return record(++made); };
    for (std::size_t i = 0; i <= LatestRecords::maxRecords; ++i) {
        records.get("S" + std::to_string(i), i % 2 ? "c" : "a", reading, make);
    }
    // The set was full: it was emptied for the last one, so the first is made again.
    records.get("S0", "a", reading, make);
    EXPECT_EQ(made, static_cast<int>(LatestRecords::maxRecords) + 2);
}

// A kept record does not keep its reading alive: the reading is freed where
// the store lets go of it. Its record is not taken for a new reading made
// in the freed reading's place.
TEST(LatestRecords, AReplacedReadingIsFreedByWhoeverLetsGoOfItLast) {
    LatestRecords records;
    int made = 0;
    auto make = [&] { return record(++made); };
    auto reading = std::make_shared<const Measurement>();
    const std::weak_ptr<const Measurement> watched = reading;
    records.get("A", "c", reading, make);
    reading.reset();
    EXPECT_TRUE(watched.expired());
    for (int i = 0; i < 10; ++i) records.get("A", "c", std::make_shared<const Measurement>(), make);
    EXPECT_EQ(made, 11);
}
