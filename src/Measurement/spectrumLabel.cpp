/*
 * Names the rows of a spectrum with frequency texts such as "31.5" or "1.25k". getLabel() looks
 * the name up: the number of levels selects a prepared table, and the model text is consulted only
 * for sizes that have none. calculate746Label() needs no table and computes the band's frequency
 * from its index. The tables are built on first use from the octave and third-octave series and
 * are not changed afterwards.
 */
#include "Measurement/spectrumLabel.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <string_view>
#include <vector>

namespace quorral {

namespace {

using Table = std::vector<std::string>;

// Nominal octave mid-band frequencies, 0.125 Hz to 31.5 kHz.
const Table octaves = {"0.125", "0.25", "0.5",   "1.0",   "2.0",   "4.0",  "8.0",  "16.0", "31.5", "63.0",
                       "125.0", "250.0", "500.0", "1.0k", "2.0k", "4.0k", "8.0k", "16.0k", "31.5k"};

// Nominal third-octave mid-band frequencies, 0.1 Hz to 40 kHz.
const Table thirds = {
    "0.1",   "0.125", "0.16",  "0.2",   "0.25",  "0.315", "0.4",   "0.5",   "0.63",  "0.8",   "1.0",   "1.25",
    "1.6",   "2.0",   "2.5",   "3.15",  "4.0",   "5.0",   "6.3",   "8.0",   "10.0",  "12.5",  "16.0",  "20.0",
    "25.0",  "31.5",  "40.0",  "50.0",  "63.0",  "80.0",  "100.0", "125.0", "160.0", "200.0", "250.0", "315.0",
    "400.0", "500.0", "630.0", "800.0", "1.0k",  "1.25k", "1.6k",  "2.0k",  "2.5k",  "3.15k", "4.0k",  "5.0k",
    "6.3k",  "8.0k",  "10.0k", "12.5k", "16.0k", "20.0k", "25.0k", "31.5k", "40.0k"};

const Table totals = {"Total A", "Total C", "Total Z"};

// The bands from first to last of a series, then the rows of tail.
Table run(const Table& series, std::string_view first, std::string_view last, const Table& tail) {
    // Bands are matched by exact text, so "1.0" and "1.0k" are different limits. A first that is
    // not in the series yields only the tail; a last that is not there runs to the end of the
    // series.
    Table out;
    bool inside = false;
    for (const auto& band : series) {
        if (band == first) inside = true;
        if (inside) out.push_back(band);
        if (band == last) break;
    }
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

Table withTotals(Table bands) {
    bands.insert(bands.end(), totals.begin(), totals.end());
    return bands;
}

// Each key is the number of rows in its table, totals included: octaves "31.5" to "8.0k" are 9
// bands, and 3 totals make 12. Changing a band limit or the totals therefore has to keep the row
// count equal to the key, or labels shift or come out empty.
const std::map<int, Table>& sizeTables() {
    static const std::map<int, Table> tables = [] {
        std::map<int, Table> t;
        t[7] = run(octaves, "63.0", "4.0k", {});
        t[12] = run(octaves, "31.5", "8.0k", totals);
        t[13] = run(octaves, "31.5", "16.0k", totals);
        t[14] = run(octaves, "16.0", "16.0k", totals);
        t[18] = run(octaves, "1.0", "16.0k", totals);
        t[19] = run(octaves, "1.0", "31.5k", totals);
        t[21] = run(thirds, "50.0", "5.0k", {});
        t[31] = run(thirds, "20.0", "10.0k", totals);
        // Row 19 counted from "20.0" is "1.6k" in the shared series; only this table spells it
        // with two decimals.
        t[31][19] = "1.60k";
        t[34] = run(thirds, "20.0", "20.0k", totals);
        t[38] = run(thirds, "8.0", "20.0k", totals);
        t[48] = run(thirds, "0.8", "20.0k", totals);
        t[51] = run(thirds, "0.8", "40.0k", totals);
        t[64] = withTotals({
            "21.1",  "23.7",  "26.6",  "29.9",  "33.5",  "37.6",  "42.2",  "47.3",  "53.0",  "60.0",  "67.0",
            "75.0",  "84.0",  "94.0",  "106.0", "119.0", "133.0", "150.0", "168.0", "188.0", "211.0", "237.0",
            "266.0", "299.0", "335.0", "376.0", "422.0", "473.0", "530.0", "600.0", "670.0", "750.0", "840.0",
            "940.0", "1.06k", "1.19k", "1.33k", "1.50k", "1.68k", "1.88k", "2.11k", "2.37k", "2.66k", "2.99k",
            "3.35k", "3.76k", "4.22k", "4.73k", "5.30k", "6.00k", "6.70k", "7.50k", "8.40k", "9.40k", "10.6k",
            "11.9k", "13.3k", "15.0k", "16.8k", "18.8k", "21.1k",
        });
        t[125] = withTotals({
            "20.5",  "21.8",  "23.0",  "24.4",  "25.9",  "27.4",  "29.0",  "30.7",  "32.5",  "34.5",  "36.5",
            "38.7",  "41.0",  "43.4",  "46.0",  "48.7",  "52.0",  "55.0",  "58.0",  "61.0",  "65.0",  "69.0",
            "73.0",  "77.0",  "82.0",  "87.0",  "92.0",  "97.0",  "103.0", "109.0", "115.0", "122.0", "130.0",
            "137.0", "145.0", "154.0", "163.0", "173.0", "183.0", "194.0", "205.0", "218.0", "230.0", "244.0",
            "259.0", "274.0", "290.0", "307.0", "325.0", "345.0", "365.0", "387.0", "410.0", "434.0", "460.0",
            "487.0", "520.0", "550.0", "580.0", "610.0", "650.0", "690.0", "730.0", "770.0", "820.0", "870.0",
            "920.0", "970.0", "1.03k", "1.09k", "1.15k", "1.22k", "1.30k", "1.37k", "1.45k", "1.54k", "1.63k",
            "1.73k", "1.83k", "1.94k", "2.05k", "2.18k", "2.30k", "2.44k", "2.59k", "2.74k", "2.90k", "3.07k",
            "3.25k", "3.45k", "3.65k", "3.87k", "4.10k", "4.34k", "4.60k", "4.87k", "5.20k", "5.50k", "5.80k",
            "6.10k", "6.50k", "6.90k", "7.30k", "7.70k", "8.20k", "8.70k", "9.20k", "9.70k", "10.3k", "10.9k",
            "11.5k", "12.2k", "13.0k", "13.7k", "14.5k", "15.4k", "16.3k", "17.3k", "18.3k", "19.4k", "20.5k",
            "21.8k",
        });
        return t;
    }();
    return tables;
}

// 33 bands and 3 totals, 36 rows in all; getLabel() relies on that number when it wraps the index.
const Table& tabAllFor342() {
    static const Table table = run(thirds, "0.1", "160.0", {"Total BL Wf", "Total BL Wd", "Total BL Wm"});
    return table;
}

const Table& tabAllFor1Octave342() {
    static const Table table = run(octaves, "0.125", "125.0", {"BL Wf", "BL Wd", "BL Wm"});
    return table;
}

const Table& tabAllFor624() {
    static const Table table = run(thirds, "0.8", "40.0k", {});
    return table;
}

// An index outside the table gives an empty label instead of an out-of-range access.
std::string row(const Table& table, int index) {
    return index >= 0 && static_cast<std::size_t>(index) < table.size() ? table[static_cast<std::size_t>(index)]
                                                                         : std::string();
}

// %.3g drops trailing zeros, so 12.0 becomes "12", and it switches to exponent form from 1000 on.
// Callers therefore scale by 1000 first and add the missing ".0" themselves.
std::string threeDigits(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3g", value);
    return text;
}

}  // namespace

std::string SpectrumLabel::getLabel(int size, int index, const std::string& s) const {
    if (index < 0 || index >= size) return "";
    const auto& tables = sizeTables();
    // The size decides before the model does, so the model checks below are reached only for sizes
    // without a table of their own.
    if (const auto found = tables.find(size); found != tables.end()) return row(found->second, index);
    // 108 levels are three runs of 36 rows, so the index wraps: 40 becomes 4, labelled "0.25", and
    // 69 becomes 33, labelled "Total BL Wf".
    if (s.starts_with("342")) return size == 108 ? row(tabAllFor342(), index % 36) : row(tabAllFor1Octave342(), index);
    if (s == "624" || s == "627") return row(tabAllFor624(), index);
    return "";
}

std::string SpectrumLabel::calculate746Label(int index, int octave, bool isFullRange) const {
    int firstFreqid = 0;
    if (octave == 6) {
        // The index of the first band relative to 1 kHz: with -63, index 63 is the first band
        // whose centre lies above 1000 Hz.
        firstFreqid = isFullRange ? -63 : -34;
    } else if (octave == 12) {
        firstFreqid = isFullRange ? -126 : -68;
    } else {
        return "";
    }
    // The odd number x puts centres half a band away from 1 kHz. For octave 6 at full range, index
    // 63 gives x = 1 and 1000 * 10^0.025, about 1059, labelled "1.06k"; index 62 gives x = -1 and
    // about 944, labelled "944.0". Index 0 gives x = -125 and about 0.75 Hz.
    const int x = 2 * (index + firstFreqid) + 1;
    const double val = 1000 * std::pow(10.0, (0.3 * x) / (2 * octave));
    if (val >= 1000) {
        const std::string t = threeDigits(val / 1000);
        return t + (t.find('.') != std::string::npos ? "k" : ".0k");
    }
    const std::string t = threeDigits(val);
    return t.find('.') != std::string::npos ? t : t + ".0";
}

}  // namespace quorral
