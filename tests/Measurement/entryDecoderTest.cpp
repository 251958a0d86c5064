/*
 * Feeds one decoder a mix of good, empty and broken entries and checks that the callbacks report
 * each under its own tag, in the order of adding. Both callbacks append to one list without a
 * lock, so it is read only after finish() and the decoder's end.
 */
#include "Measurement/entryDecoder.h"

#include "Measurement/measurement.h"
#include "Measurement/storedMeasurement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace quorral;

TEST(OrderedEntryDecoder, ResultsComeBackInTheOrderAdded) {
    // Enough entries for many batches on several workers; every 97th is
    // broken and every 10th is empty.
    std::vector<std::string> stored;
    for (int i = 0; i < 2000; ++i) {
        // The order of these tests matters: 0, 970 and 1940 divide by both 97 and 10 and become
        // broken entries. The expected text below tests in the same order.
        if (i % 97 == 0) {
            stored.push_back("{broken");
        } else if (i % 10 == 0) {
            stored.push_back(encodeEntry(nullptr));
        } else {
            Measurement m({.values = "#2,1,R" + std::to_string(i) + ";"});
            m.parse();
            stored.push_back(encodeEntry(&m));
        }
    }
    std::vector<std::string> seen;
    {
        OrderedEntryDecoder decoder(
            [&](std::size_t tag, double timestamp, OrderedEntryDecoder::Entry r) {
                // Exact comparison holds because a small integer plus a half has an exact double.
                EXPECT_EQ(timestamp, tag + 0.5);
                seen.push_back(std::to_string(tag) + (r ? " " + std::string(r->strvalue()) : " empty"));
            },
            [&](std::size_t tag, const std::string& problem) {
                EXPECT_FALSE(problem.empty());
                seen.push_back(std::to_string(tag) + " failed");
            },
            3);
        for (std::size_t i = 0; i < stored.size(); ++i) decoder.add(i, i + 0.5, stored[i]);
        decoder.finish();
    }
    ASSERT_EQ(seen.size(), stored.size());
    for (std::size_t i = 0; i < stored.size(); ++i) {
        const std::string expected = i % 97 == 0   ? " failed"
                                     : i % 10 == 0 ? " empty"
                                                   : " #2,1,R" + std::to_string(i) + ";";
        ASSERT_EQ(seen[i], std::to_string(i) + expected);
    }
}
