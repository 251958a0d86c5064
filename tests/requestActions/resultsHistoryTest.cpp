// The "getResultsHistory" entry built straight from compact entries against
// the one built by making every reading again (historyRecord), over
// histories of every simulated model, the simulator's faults, readings cut
// short, changed settings and weather readings: the texts must be the same.
#include "Measurement/MeteoMeasurementValues.h"
#include "common/jsonText.h"
#include "requestActions/historyRecord.h"
#include "requestActions/instrumentActionsFixture.h"
#include "requestActions/resultsHistory.h"

#include <gtest/gtest.h>

using namespace quorral;
using namespace quorral::test;

namespace {

using Reading = std::shared_ptr<const Measurement>;

class ResultsHistory : public InstrumentActionsTest {
protected:
    // The entries of readings (null: an empty second) one after the other,
    // each sharing the layout of the one before when it fits.
    static std::vector<HistoryEntry> entries(const std::vector<Reading>& readings) {
        std::vector<HistoryEntry> out;
        CompactEntry::Layout layout;
        for (const auto& reading : readings) {
            if (!reading) {
                out.push_back(nullptr);
                continue;
            }
            auto entry = CompactEntry::of(reading, layout);
            if (entry->layout()) layout = entry->layout();
            out.push_back(std::move(entry));
        }
        return out;
    }

    // Both texts for every choice of options; with a "results" value that
    // cannot be searched both fail alike.
    void expectSameReplies(const std::vector<HistoryEntry>& window, const std::string& label) {
        const std::vector<Json> selections = {Json(),
                                              Json::array(),
                                              Json::array({"LAeq", "LCpeak", "Max X", "aw Y", 7}),
                                              Json("LAFmax LAeq,1m Peak Z"),
                                              Json::object({{"LAF", 1}, {"P-P X", true}}),
                                              Json(false)};
        for (const bool average : {false, true}) {
            for (const bool vibrationsDB : {false, true}) {
                for (const auto& results : selections) {
                    SCOPED_TRACE(label + (average ? " averaged" : " current") + (vibrationsDB ? " in dB " : " ") +
                                 results.dump());
                    EXPECT_EQ(fast(window, average, results, vibrationsDB),
                              byReadings(window, average, results, vibrationsDB));
                }
            }
        }
        for (const Json& bad : {Json(true), Json(3)}) {
            const bool any = std::any_of(window.begin(), window.end(), [](const auto& e) { return e != nullptr; });
            if (any) {
                EXPECT_THROW(fast(window, false, bad, false), std::invalid_argument) << label;
                EXPECT_THROW(byReadings(window, false, bad, false), std::invalid_argument) << label;
            } else {
                EXPECT_EQ(fast(window, false, bad, false), byReadings(window, false, bad, false)) << label;
            }
        }
    }

    static std::string fast(const std::vector<HistoryEntry>& window, bool average, const Json& results,
                            bool vibrationsDB) {
        const ResultsChoice choice{
            .average = average, .results = results, .vibrationsDB = vibrationsDB, .failureText = "failed "};
        return replyText(resultsHistoryRecord(window, "S", choice));
    }

    static std::string byReadings(const std::vector<HistoryEntry>& window, bool average, const Json& results,
                                  bool vibrationsDB) {
        const HistorySource source{
            .values = [&](const Measurement& reading) -> std::optional<ValueList> {
                return selectResults(Measurement::getValues(average ? reading.avergaedvalues : reading.values),
                                     results);
            },
            .vibrationsDB = vibrationsDB,
            .failureText = "failed ",
        };
        return replyText(historyRecord(window, "S", source));
    }

    // reading with its current reply replaced by `values` (and its averaged
    // one by `averaged` when given), parsed anew.
    static Reading withReplies(const Reading& reading, const std::string& values,
                               const std::optional<std::string>& averaged = std::nullopt) {
        auto made = std::make_shared<Measurement>(*reading);
        made->strvalue = values;
        if (averaged) made->straveraged = *averaged;
        made->parse();
        return made;
    }
};

}  // namespace

TEST_F(ResultsHistory, IsTheTextOfTheReadingsMadeAgainForEveryModelAndFault) {
    connect(everyModelAndFault(R"({"type": "746", "serial": "16", "vibration": true})"));
    for (int serial = 1; serial <= 16; ++serial) {
        const std::string label = "serial " + std::to_string(serial);
        std::vector<Reading> readings;
        for (int i = 0; i < 6; ++i) readings.push_back(i == 2 ? nullptr : poll(std::to_string(serial)));
        const Reading last = readings.back();
        // Odd replies: cut short, without profiles, an empty item, a letter
        // no model knows, a value that is no number, a profile marker again.
        const std::string body = last->strvalue.substr(0, last->strvalue.size() - 1);
        for (const std::string& odd : {body, std::string("#2,?;"), std::string(), body + ",;", body + ",~1;",
                                       body + ",1,Ax;", std::string("#2,1,Ax,1,A2,3,Lx;")}) {
            readings.push_back(withReplies(last, odd, odd));
        }
        readings.push_back(nullptr);
        readings.push_back(last);
        expectSameReplies(entries(readings), label);
        expectSameReplies(entries({readings.begin() + 5, readings.end()}), label + " from the odd ones");
    }
}

TEST_F(ResultsHistory, IsTheTextOfTheReadingsMadeAgainAcrossSettingsAndWeatherReadings) {
    connect("742:1,742:2,627:3,346:4");
    const auto sound = poll("1");
    const auto fft = poll("3");
    // The same instrument measuring vibration, then with other settings.
    auto vibration = std::make_shared<Measurement>(*sound);
    vibration->context.type = MeasurementType::VIBRATION;
    vibration->parse();
    auto settings = std::make_shared<Measurement>(*sound);
    settings->strgeneral = poll("2")->strgeneral;
    settings->rt = {60, 3600};
    settings->parse();
    auto weather = std::make_shared<Measurement>(
        MeasurementArgs{.deviceInfo = sound->context.deviceInfo, .measurementType = MeasurementType::METEO});
    weather->values[0] = {std::make_shared<WindSpeed>(Json(3.5)), std::make_shared<Pressure>(Json("N/A"))};
    auto gone = std::make_shared<Measurement>(*sound);
    gone->disconnected = true;
    const std::vector<Reading> readings = {nullptr, sound, vibration, nullptr, settings, weather, fft,
                                           poll("4"),  gone,  vibration, weather, nullptr};
    const auto window = entries(readings);
    ASSERT_TRUE(window[5]->whole());
    for (std::size_t from = 0; from < readings.size(); ++from)
        expectSameReplies({window.begin() + static_cast<long>(from), window.end()}, "from " + std::to_string(from));
    expectSameReplies({}, "empty");
    expectSameReplies({nullptr, nullptr}, "no reading");
}
