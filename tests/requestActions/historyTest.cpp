// "getResultsHistory" and "getSpectrumHistory" over histories of simulated
// instruments' readings in the recent-values store, through the dispatcher.
#include "Measurement/UnitConverter.h"
#include "requestActions/instrumentActionsFixture.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace quorral;
using namespace quorral::test;

namespace {

constexpr const char* unhandled = "An unhandled error occurred during execution. Please try again!";
const std::string acceleration = UnitConverter::acceleration;

class History : public InstrumentActionsTest {
protected:
    // Stores one history entry a second from `start` on, a null entry for a
    // second without a reading, and stands the clock half a second after the
    // last one.
    void history(const std::string& serial, const std::vector<std::shared_ptr<const Measurement>>& entries,
                 double start) {
        // The place in the list decides the time: entry i belongs to second start + i, so a null
        // entry keeps its second instead of moving the later ones forward.
        for (std::size_t i = 0; i < entries.size(); ++i) store.putBuffer(entries[i], serial, start + i);
        // The clock only moves forward, so a shorter history stored later does not turn it back.
        // With 100 entries it stands at start + 99.5, inside the second of the last entry.
        clock->now = std::max(clock->now, start + entries.size() - 1 + 0.5);
    }

    static const Json& series(const Json& record, const std::string& name) {
        // Returns a reference into the record, so the record must outlive its use. A name that is
        // not there throws with the whole record in the text instead of giving an empty series.
        for (const auto& one : record["results"]) {
            if (one["name"] == name) return one;
        }
        throw std::out_of_range("no series " + name + " in " + record.dump());
    }

    static const Json& recordOf(const Json& reply, const std::string& serial) {
        for (const auto& record : reply["Response"]) {
            // The default matters: a record without a header has no "serial" and must be passed
            // over, not fail the search.
            if (record.value("serial", "") == serial) return record;
        }
        throw std::out_of_range("no record of " + serial + " in " + reply.dump());
    }

    std::size_t warnings() const {
        std::size_t n = 0;
        // Counts over the whole log of the test, so the number is a running total of all requests
        // so far.
        for (const auto& line : log.lines()) n += line == "WARNING - Problem converting unit";
        return n;
    }

    // Time of the first entry in seconds, from which the tests count their offsets.
    const double start = 1'750'000'000.0;
};

}  // namespace

TEST_F(History, ResultsHistoryGivesTheNewestSecondsOldestFirstWithNullForEmptySeconds) {
    connect("742:1001");
    const auto early = poll("1001");
    const auto late = variant(early, 'M', "10.0");  // "LAFmax"
    std::vector<std::shared_ptr<const Measurement>> entries;
    // Seconds 95 and 97 are empty, seconds 0 to 69 hold the early reading and the remaining ones
    // the late one.
    for (int i = 0; i < 100; ++i) entries.push_back(i == 95 || i == 97 ? nullptr : i < 70 ? early : late);
    history("1001", entries, start);

    // Of the 100 seconds the newest 60 are 40 to 99, so second s is found at index s - 40: the
    // empty seconds 95 and 97 at 55 and 57, and the change of reading at second 70 at index 30.
    Json reply = run({{"Request", "getResultsHistory"}, {"Params", {{"period", 60}}}});
    ASSERT_EQ(reply["Status"], "ok") << reply.dump();
    ASSERT_EQ(reply["Response"].size(), 1u);
    const Json& record = reply["Response"].at(0);
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"serial", "type", "status", "results"}));
    EXPECT_EQ(record["serial"], "1001");
    EXPECT_EQ(record["type"], "KV 742A");
    EXPECT_EQ(record["status"], "ok");
    EXPECT_EQ(record["results"].size(), Measurement::getValues(early->values).size());
    for (const auto& one : record["results"]) {
        EXPECT_EQ(one["values"].size(), 60u) << one["name"];
        EXPECT_EQ(one["unit"], "dB");
        EXPECT_TRUE(one["values"].at(55).is_null() && one["values"].at(57).is_null()) << one["name"];
    }
    const Json& maximum = series(record, "LAFmax");
    const Json before = Measurement::getValues(early->values, {"LAFmax"}).front()->value();
    // If the polled value happened to be 10.0 too, the change at index 30 could not be seen and
    // the checks below would prove nothing.
    ASSERT_NE(before, 10.0);
    EXPECT_EQ(maximum["values"].at(0), before);
    EXPECT_EQ(maximum["values"].at(29), before);
    EXPECT_EQ(maximum["values"].at(30), 10.0);
    EXPECT_EQ(maximum["values"].at(59), 10.0);
    EXPECT_FALSE(noted("1001"));  // reading the history is no use of the instrument

    const struct {
        bool given;
        Json period;
        std::size_t seconds;
    } periods[] = {
        {true, "60", 60}, {true, " -0 ", 0},    {true, 12.9, 12},      {true, true, 1},
        {true, false, 0}, {true, nullptr, 100}, {false, nullptr, 100}, {true, "abc", 100},
        {true, {5}, 100}, {true, 1000, 100},    {true, -3, 0},
    };
    // 100 here means the whole stored history: it is given for a missing or null period, for text
    // that is no number, for a list and for more seconds than there are. Numeric text is read as a
    // number, 12.9 is cut to 12, true counts as 1, and false and negative numbers give 0.
    for (const auto& c : periods) {
        Json params = Json::object();
        if (c.given) params["period"] = c.period;
        Json one = run({{"Request", "getResultsHistory"}, {"Params", params}})["Response"].at(0);
        if (c.seconds == 0) {
            // Without any second there is no reading to take the header from, so the record has no
            // serial, type or status.
            EXPECT_EQ(one, (Json{{"results", Json::array()}})) << params.dump();
        } else {
            EXPECT_EQ(series(one, "LAFmax")["values"].size(), c.seconds) << params.dump();
        }
    }
}

TEST_F(History, ResultsHistoryCoversEveryInstrumentOfTheStoreAlsoOneThatIsGone) {
    connect("742:1001,342:1002");
    const auto sound = poll("1001");
    const auto vibration = poll("1002");
    // Stored first although it was connected second, which tells the order of recording from the
    // order of the registry. Its ten entries end at start + 9 while the clock moves on to start +
    // 99.5.
    history("1002", std::vector(10, vibration), start);
    history("1001", std::vector(100, sound), start);
    registry.remove_device(device("1002"));  // gone 90 s ago

    // The "devices" list names only 1001, yet both records come: this request does not choose by
    // instrument.
    Json reply = run({{"Request", "getResultsHistory"}, {"Params", {{"devices", {"1001"}}}}});
    ASSERT_EQ(reply["Response"].size(), 2u) << reply.dump();
    EXPECT_EQ(reply["Response"].at(0)["serial"], "1002");  // first recorded first
    const Json& gone = recordOf(reply, "1002");
    const Json& x = series(gone, "aw X");
    // Both series cover the same 100 seconds. The instrument that is gone fills the first ten and
    // has null for the other 90, so values at one index belong to the same second.
    ASSERT_EQ(x["values"].size(), 100u);
    EXPECT_EQ(x["unit"], acceleration);
    for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(x["values"].at(i).is_null(), i >= 10) << i;
    // The level in dB from the polled reading, from which the converted value is worked out: 80 dB
    // would give 10^(80/20 - 6) = 0.01.
    const double level = Measurement::getValues(vibration->values, {"aw X"}).front()->value().get<double>();
    EXPECT_NEAR(x["values"].at(0).get<double>(), std::pow(10.0, level / 20 - 6), std::pow(10.0, level / 20 - 6) * 0.05);

    // Copied into a value on purpose: recordOf gives a reference into the temporary reply, which
    // is gone at the end of the statement.
    Json inDb = recordOf(run({{"Request", "getResultsHistory"}, {"Params", {{"vibrationsDB", "yes"}}}}), "1002");
    EXPECT_EQ(series(inDb, "aw X")["unit"], "dB");
    EXPECT_EQ(series(inDb, "aw X")["values"].at(0), level);
    // The stored readings are as they were read.
    EXPECT_EQ(series(recordOf(run({{"Request", "getResultsHistory"}}), "1002"), "aw X")["values"].at(0),
              x["values"].at(0));
    EXPECT_EQ(Measurement::getValues(vibration->values, {"aw X"}).front()->unit(), "dB");
}

TEST_F(History, ResultsAndAverageOfTheResultsHistory) {
    connect("742:1001");
    history("1001", std::vector(5, poll("1001")), start);
    const struct {
        Json params;
        std::vector<std::string> names;
    } cases[] = {
        {{{"results", {"LAFmax", "nope"}}}, {"LAFmax"}},
        {{{"results", {"nope"}}}, {}},
        {{{"results", {"LAFmax"}}, {"average", true}}, {}},  // the simulator has no averaged results
        {{{"results", {"LAFmax"}}, {"average", 1}}, {"LAFmax"}},
        {{{"results", {"LAFmax"}}, {"average", "true"}}, {"LAFmax"}},
    };
    // Only true itself asks for averages here. 1 does not, although "getResults" accepts it. An
    // unknown name empties the results but not the record, which keeps its header because there
    // are readings.
    for (const auto& c : cases) {
        Json record = run({{"Request", "getResultsHistory"}, {"Params", c.params}})["Response"].at(0);
        EXPECT_EQ(record["serial"], "1001") << c.params.dump();
        std::vector<std::string> names;
        for (const auto& one : record["results"]) names.push_back(one["name"]);
        EXPECT_EQ(names, c.names) << c.params.dump();
    }
    EXPECT_EQ(run({{"Request", "getResultsHistory"}, {"Params", {{"results", 5}}}}),
              (Json{{"Request", "getResultsHistory"},
                    {"Status", "error"},
                    {"Response", Json::array()},
                    {"StatusMessage", "The \"results\" parameter must be a name or a list of names"}}));
}

TEST_F(History, AReadingThatCannotBeConvertedKeepsItsValuesFromTheFailingOneOnAsRead) {
    connect("342:1002");
    const auto good = poll("1002");
    const auto bad = variant(good, 'P', "x");  // "Peak X", between "P-P Z" and "Peak Y"
    history("1002", {good, bad}, start);
    Json record = run({{"Request", "getResultsHistory"}})["Response"].at(0);
    // One bad reading out of two gives one warning, however many of its values stay unconverted.
    EXPECT_EQ(warnings(), 1u);
    const auto asRead = [&](const char* name) { return Measurement::getValues(bad->values, {name}).front()->value(); };
    // Conversion follows the names in byte order, capitals before small letters: "Max X" comes
    // before "Peak X" and is converted, while "aw X" comes after it and stays in dB. Index 1 is
    // the second with the bad reading.
    EXPECT_EQ(series(record, "Peak X")["values"].at(1), "N/A");
    EXPECT_EQ(series(record, "aw X")["values"].at(1), asRead("aw X"));
    EXPECT_NE(series(record, "Max X")["values"].at(1), asRead("Max X"));
    // Units come from the reading whose conversion went through.
    for (const auto& one : record["results"]) EXPECT_EQ(one["unit"], acceleration) << one["name"];

    history("1002", {bad}, start + 2);  // now the newest reading fails: its units are not taken
    // A period of 1 leaves only the bad reading in view, with no good one to supply the units, so
    // they are null even for the values converted before the failure.
    Json newest = run({{"Request", "getResultsHistory"}, {"Params", {{"period", 1}}}})["Response"].at(0);
    for (const auto& one : newest["results"]) EXPECT_TRUE(one["unit"].is_null()) << one["name"];
}

TEST_F(History, SpectrumHistoryOfTheChosenConnectedInstrumentsPassesWeatherReadingsOver) {
    connect("742:1001,342:1002,742:1003");
    const auto first = poll("1001");
    const auto second = poll("1001");
    // Carries the device information of the instrument but no spectrum, so it can stand in the
    // history of 1001 like any other reading.
    auto weather = std::make_shared<Measurement>(
        MeasurementArgs{.deviceInfo = first->context.deviceInfo, .measurementType = MeasurementType::METEO});
    history("1001", {first, nullptr, weather, second}, start);
    // Placed in the same second as the last reading of 1001, so that a short period still covers
    // both instruments.
    history("1002", {poll("1002")}, start + 3);

    // The number 1001 and the text "1001" choose the same instrument and give one record.
    Json reply = run({{"Request", "getSpectrumHistory"}, {"Params", {{"devices", {"1003", 1001, "1001"}}}}});
    ASSERT_EQ(reply["Status"], "ok") << reply.dump();
    ASSERT_EQ(reply["Response"].size(), 1u);  // 1003 has no history
    // A chosen instrument counts as used even when it has no history to show, and one that was not
    // chosen does not. The results history marks no use.
    EXPECT_TRUE(noted("1003"));
    EXPECT_FALSE(noted("1002"));
    const Json& record = reply["Response"].at(0);
    EXPECT_EQ(record["serial"], "1001");
    const auto bands = first->get_spectrum().results;
    ASSERT_EQ(record["results"].size(), bands.size());
    const Json& band = series(record, bands[5]->name());
    // Four seconds give three values: the empty second stays as null, while the weather reading is
    // left out altogether, so an index here does not stand for a fixed second.
    EXPECT_EQ(band["values"], (Json{bands[5]->value(), nullptr, second->get_spectrum().results[5]->value()}));
    EXPECT_EQ(band["unit"], "dB");

    reply = run({{"Request", "getSpectrumHistory"}, {"Params", {{"period", "2"}}}});
    ASSERT_EQ(reply["Response"].size(), 2u);
    // The last two seconds hold the weather reading and the second spectrum, which leaves one
    // value.
    EXPECT_EQ(series(reply["Response"].at(0), bands[5]->name())["values"].size(), 1u);
    const Json& axes = reply["Response"].at(1)["results"].at(0);
    EXPECT_EQ(axes["unit"], acceleration);
    ASSERT_EQ(axes["values"].size(), 1u);
    EXPECT_EQ(axes["values"].at(0).size(), 3u);  // X, Y and Z
    reply = run({{"Request", "getSpectrumHistory"}, {"Params", {{"vibrationsDB", true}, {"devices", {1002}}}}});
    EXPECT_EQ(reply["Response"].at(0)["results"].at(0)["unit"], "dB");

    // A weather reading alone gives neither header nor band.
    history("1003", {weather}, start + 4);
    // 1003 now has a history of one weather reading and comes without a header, and the search for
    // 1001 has to get past such a record.
    EXPECT_EQ(recordOf(run({{"Request", "getSpectrumHistory"}}), "1001")["serial"], "1001");
    reply = run({{"Request", "getSpectrumHistory"}, {"Params", {{"devices", {"1003"}}, {"period", 1}}}});
    // The record itself is still there, because the instrument has an entry in the period; only
    // its contents are empty.
    EXPECT_EQ(reply["Response"], (Json{{{"results", Json::array()}}}));

    // Its history is still stored, but this request covers connected instruments only, so the
    // removed one yields an empty response with status "ok". The results history would still show
    // it.
    registry.remove_device(device("1002"));
    reply = run({{"Request", "getSpectrumHistory"}, {"Params", {{"devices", {"1002"}}}}});
    EXPECT_EQ(reply, (Json{{"Request", "getSpectrumHistory"}, {"Status", "ok"}, {"Response", Json::array()}}));
    reply = run({{"Request", "getSpectrumHistory"}, {"Params", {{"devices", "1001"}}}});
    EXPECT_EQ(reply["StatusMessage"], "The \"devices\" parameter must be a list of serials");
}
