// The "getResultsHistory" entry built straight from compact entries against
// the one built by making every reading again (historyRecord), over
// histories of every simulated model, the simulator's faults, readings cut
// short, changed settings and weather readings: the texts must be the same,
// and so must the map notation of the log, also when one writer writes the
// entries of many instruments one after the other.
#include "Measurement/MeteoMeasurementValues.h"
#include "dispatch/RenderedJson.h"
#include "common/jsonText.h"
#include "common/mapNotation.h"
#include "requestActions/historyRecord.h"
#include "requestActions/instrumentActionsFixture.h"
#include "requestActions/resultsHistory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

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
        return resultsHistoryText(window, "S", choice);
    }

    static Json treeByReadings(const std::vector<HistoryEntry>& window, bool average, const Json& results,
                               bool vibrationsDB, const std::string& serial = "S") {
        const HistorySource source{
            .values = [&](const Measurement& reading) -> std::optional<ValueList> {
                return selectResults(Measurement::getValues(average ? reading.avergaedvalues : reading.values),
                                     results);
            },
            .vibrationsDB = vibrationsDB,
            .failureText = "failed ",
        };
        return historyRecord(window, serial, source);
    }

    static std::string byReadings(const std::vector<HistoryEntry>& window, bool average, const Json& results,
                                  bool vibrationsDB) {
        return replyText(treeByReadings(window, average, results, vibrationsDB));
    }

    // The windows of many instruments written by one writer into one list,
    // as the action writes its reply, against the list of the entries made
    // by making every reading again: the reply text, and the log's map
    // notation both whole and cut to its length.
    static void expectSameList(const std::vector<std::vector<HistoryEntry>>& windows, const std::string& label) {
        for (const bool average : {false, true}) {
            for (const bool vibrationsDB : {false, true}) {
                for (const Json& results : {Json(), Json::array({"LAeq", "LCpeak", "Max X", "aw Y"})}) {
                    SCOPED_TRACE(label + (average ? " averaged" : " current") + (vibrationsDB ? " in dB " : " ") +
                                 results.dump());
                    const ResultsChoice choice{
                        .average = average, .results = results, .vibrationsDB = vibrationsDB, .failureText = "failed "};
                    Json expected = Json::array();
                    for (std::size_t i = 0; i < windows.size(); ++i)
                        expected.push_back(treeByReadings(windows[i], average, results, vibrationsDB, std::to_string(i)));
                    for (const std::size_t limit : {std::size_t{1} << 30, std::size_t{1000}, std::size_t{40}}) {
                        ResultsHistoryWriter writer(choice, limit);
                        RenderedJson list(limit);
                        list.beginArray();
                        for (std::size_t i = 0; i < windows.size(); ++i) writer.write(list, windows[i], std::to_string(i));
                        list.endArray();
                        EXPECT_EQ(list.jsonText(), replyText(expected)) << limit;
                        EXPECT_EQ(BoundedMapNotation(list.logText()).result(), mapNotationOrLength(expected, limit))
                            << limit;
                    }
                }
            }
        }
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

TEST_F(ResultsHistory, ListsTheTextAndLogOfTheReadingsMadeAgainForManyInstrumentsAndAwkwardValues) {
    // Instruments of one model and settings share what their values are
    // made into; others of other models and kinds come between them.
    connect("742:1,742:2,742:3,627:4,346:5,746:6");
    std::vector<std::vector<HistoryEntry>> windows;
    for (const std::string serial : {"1", "4", "2", "5", "3", "6"}) {
        const Reading first = poll(serial);
        const Reading second = poll(serial);
        // The values of the first reading's letters replaced by awkward ones:
        // no number, negative, large, many decimals, signed zero, no value.
        std::vector<char> letters;
        const std::string& reply = first->strvalue;
        for (std::size_t at = reply.find(','); at != std::string::npos; at = reply.find(',', at + 1)) {
            const char letter = at + 1 < reply.size() ? reply[at + 1] : '\0';
            if (std::isalpha(static_cast<unsigned char>(letter)) &&
                std::find(letters.begin(), letters.end(), letter) == letters.end())
                letters.push_back(letter);
        }
        const std::vector<std::string> awkward = {"nan", "-12.5", "1e300", "45.123456789012", "-0.0", "",
                                                  "N/A", "99999999999999999999", "-inf", "0.1"};
        std::string odd = "#2,1";
        for (std::size_t i = 0; i < letters.size(); ++i) odd += std::string(",") + letters[i] + awkward[i % awkward.size()];
        odd += ",2";
        for (std::size_t i = 0; i < letters.size(); ++i)
            odd += std::string(",") + letters[i] + awkward[(i + 3) % awkward.size()];
        odd += ";";
        windows.push_back(entries({first, nullptr, withReplies(first, odd, odd), second, nullptr, first}));
    }
    windows.push_back({});
    windows.push_back({nullptr, nullptr});
    expectSameList(windows, "many");
    for (const auto& window : windows) expectSameReplies(window, "one of many");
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
    expectSameList({window, {window.begin() + 5, window.end()}, window}, "list");
}
