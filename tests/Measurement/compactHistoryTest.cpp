// Readings of the simulated instruments, faults included, through the
// compact history entry and through buffer.db: each comes back equal in
// every field and in every record clients receive.
#include "Measurement/sameReading.h"
#include "Measurement/storedMeasurement.h"
#include "Measurement/valueCache.h"
#include "requestActions/instrumentActionsFixture.h"

#include <gtest/gtest.h>

using namespace quorral;
using namespace quorral::test;

namespace {

// Adds nothing to the fixture; it gives these tests a suite name of their own while they use its
// simulated instruments.
class CompactHistory : public InstrumentActionsTest {};

}  // namespace

TEST_F(CompactHistory, ReadingsOfEveryModelAndFaultComeBackTheSame) {
    connect(everyModelAndFault());
    std::vector<std::shared_ptr<const Measurement>> readings;
    ValueCache cache;  // shared by all, as the values of a history reply are
    for (int serial = 1; serial <= 15; ++serial) {
        SCOPED_TRACE(serial);
        const auto reading = poll(std::to_string(serial));
        readings.push_back(reading);
        const auto entry = CompactEntry::of(reading, nullptr);
        // The four comparisons take different ways back: straight from the entry, through its
        // stored form, and twice with the cache. The first cached call may have to make the
        // values, and the second can find them there, so a wrong match in the cache would show as
        // a difference.
        expectSameReading(*reading, *entry->reading(), "in memory");
        expectSameReading(*reading, *decodeStored(encodeStored(entry.get()))->reading(), "stored");
        expectSameReading(*reading, *entry->reading(&cache), "values made");
        expectSameReading(*reading, *entry->reading(&cache), "values taken again");
        EXPECT_EQ(entry->unparsed()->construct_header(), reading->construct_header());
    }
    // Serials start at 1 and indexes at 0, so this is serial 14. These four checks prove that the
    // awkward readings really occurred: a fault, an empty spectrum and a long FFT. Without them
    // the comparisons could pass on plain readings only.
    EXPECT_NE(readings[13]->strvalue.find("Mx"), std::string::npos);  // the fault was served
    EXPECT_TRUE(readings[11]->spectrumvalues.levels.empty());
    EXPECT_TRUE(readings[9]->spectrumvalues.fft.value_or(false));
    EXPECT_GT(readings[9]->spectrumvalues.levels.size(), 1000u);

    // Through buffer.db and a restart.
    TempDir folder;
    const double at = clock->now;
    {
        // The inner block destroys this container before the second opens the same folder, so the
        // second can only know what was stored.
        LastValueContainer first(folder.path(), clock);
        for (const auto& reading : readings) first.putBuffer(reading, reading->context.deviceInfo->serial, at);
    }
    LastValueContainer second(folder.path(), clock);
    for (const auto& reading : readings) {
        const auto history = second.get_allBuffer(reading->context.deviceInfo->serial);
        // Has to stop the test on failure, because front() on an empty history is undefined.
        ASSERT_EQ(history.size(), 1u);
        expectSameReading(*reading, *history.front()->reading(), reading->context.deviceInfo->serial.c_str());
    }
}

TEST_F(CompactHistory, RowsReadOneAfterTheOtherShareTheirInstrumentsLayout) {
    connect(R"({"instruments": [{"type": "742", "serial": "1"}, {"type": "742", "serial": "2"}]})");
    const auto first = CompactEntry::of(poll("1"), nullptr);
    const auto again = CompactEntry::of(poll("1"), nullptr);
    const auto other = CompactEntry::of(poll("2"), nullptr);
    LayoutCache known;
    const auto a = decodeStored(encodeStored(first.get()), &known);
    const auto b = decodeStored(encodeStored(again.get()), &known);
    const auto c = decodeStored(encodeStored(other.get()), &known);
    // Rows of one instrument share a single layout. The second instrument has the same type but
    // needs its own, since the serial is part of the layout.
    EXPECT_EQ(a->layout(), b->layout());
    EXPECT_NE(a->layout(), c->layout());
    EXPECT_EQ(c->layout()->deviceInfo->serial, "2");
    // The second row was decoded with the layout known from the first, so its reading is compared
    // in full again.
    expectSameReading(*again->reading(), *b->reading(), "shared layout");
}
