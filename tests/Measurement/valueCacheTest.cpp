/*
 * Checks that ValueCache returns the object it made earlier when asked again with the same key.
 * The maker callbacks count their calls and results are compared as pointers, so a new object with
 * equal content still counts as different.
 */
#include "Measurement/valueCache.h"

#include "Measurement/MeasurementValues.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace quorral;

namespace {

ValueCache::Made band(const char* name, double level) { return std::make_shared<SpectrumValue>(name, level); }

}  // namespace

TEST(ValueCache, AValueIsMadeOncePerSettingsProfileAndItem) {
    ValueCache cache;
    int made = 0;
    const auto make = [&] { return ++made, band("L", 45.3); };
    // Both hold 0, yet they must count as different settings: the key is the address and not the
    // number behind it.
    const int settings = 0;
    const int other = 0;
    const auto first = cache.value(&settings, nullptr, 1, "P45.3", make);
    EXPECT_EQ(cache.value(&settings, nullptr, 1, "P45.3", make), first);
    EXPECT_EQ(made, 1);
    for (const auto& [s, profile, item] : {std::tuple{&settings, 2, "P45.3"}, std::tuple{&other, 1, "P45.3"},
                                           std::tuple{&settings, 1, "P45.4"}}) {
        EXPECT_NE(cache.value(s, nullptr, profile, item, make), first);
    }
    // One call for the first value and one for each of the three changed keys.
    EXPECT_EQ(made, 4);
}

TEST(ValueCache, FailuresAreNotKeptAndTheBoundHolds) {
    // With room for one value, the failures must not take the place. "a" is kept, while "b" is
    // handed out but made anew each time.
    ValueCache cache(1);
    int calls = 0;
    const auto fail = [&]() -> ValueCache::Made {
        ++calls;
        throw std::runtime_error("no value");
    };
    EXPECT_THROW(cache.value(nullptr, nullptr, 1, "R?", fail), std::runtime_error);
    EXPECT_THROW(cache.value(nullptr, nullptr, 1, "R?", fail), std::runtime_error);
    EXPECT_EQ(calls, 2);
    const auto kept = cache.value(nullptr, nullptr, 1, "a", [] { return band("a", 1); });
    EXPECT_EQ(cache.value(nullptr, nullptr, 1, "a", [] { return band("a", 2); }), kept);
    const auto beyond = cache.value(nullptr, nullptr, 1, "b", [] { return band("b", 1); });
    EXPECT_NE(cache.value(nullptr, nullptr, 1, "b", [] { return band("b", 1); }), beyond);
}

TEST(ValueCache, ACopyIsKeptPerValueAndUnit) {
    ValueCache cache;
    const auto value = band("L", 45.3);
    int copies = 0;
    const auto copy = [&] { return ++copies, band("L", 45.3); };
    const auto inDb = cache.converted(value, "dB", copy);
    EXPECT_EQ(cache.converted(value, "dB", copy), inDb);
    EXPECT_NE(cache.converted(value, std::nullopt, copy), inDb);
    EXPECT_NE(cache.converted(band("L", 45.3), "dB", copy), inDb);
    // One copy for dB, one for no unit, and one for another value object with equal content.
    EXPECT_EQ(copies, 3);
}
