#pragma once
// The "getResultsHistory" entry of one instrument, built straight from its
// compact history entries: the text that historyRecord (historyRecord.h)
// gives for a source taking the selected current or averaged values, byte
// for byte, and its log notation, without making a reading per entry.
// Within one reply each result item ("A45.3" of profile 1 under one model's
// settings) is made, brought into the shown unit and written as text once,
// and shared by every second that carries it, of any instrument of that
// model and settings; the order the values of a reply take (first of each
// name, sorted by name, the requested ones) is worked out once per set of
// names. Entries kept whole (weather readings) are read as before.
#include "Measurement/compactEntry.h"
#include "common/json.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace quorral {

class RenderedJson;

struct ResultsChoice {
    // The averaged values instead of the current ones.
    bool average = false;
    // The "results" parameter (selectResults, resultValues.h).
    Json results;
    // Whether vibration readings are shown in dB.
    bool vibrationsDB = false;
    // Logged at error level, followed by the serial, for an entry whose
    // values could not be taken.
    std::string failureText;
};

// The entries of one reply, one instrument after the other, under one
// choice: what the values of one instrument's seconds are made into is
// kept for the later instruments of the same model and settings. Each entry
// is written as text (RenderedJson) as it comes, never built as a tree.
class ResultsHistoryWriter {
public:
    // logLimit: that of the RenderedJson the entries are written to.
    ResultsHistoryWriter(const ResultsChoice& choice, std::size_t logLimit);
    ~ResultsHistoryWriter();
    ResultsHistoryWriter(const ResultsHistoryWriter&) = delete;
    ResultsHistoryWriter& operator=(const ResultsHistoryWriter&) = delete;

    // Writes the text of historyRecord(window, serial, source), for the
    // source of the choice, as one value of out. Throws
    // std::invalid_argument for a "results" value that cannot be searched
    // when the window holds a reading; out is unchanged then.
    void write(RenderedJson& out, const std::vector<HistoryEntry>& window, const std::string& serial);

    struct Tables;

private:
    std::unique_ptr<Tables> tables_;
};

// The reply text of the entry of one window alone.
std::string resultsHistoryText(const std::vector<HistoryEntry>& window, const std::string& serial,
                               const ResultsChoice& choice);

}  // namespace quorral
