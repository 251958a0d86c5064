/*
 * Checks the names given to spectrum rows. getLabel picks a stored table by the number of levels
 * and the instrument type, then reads one row; calculate746Label works the name out from the row
 * number and the octave fraction. In both, an empty string means that there is no name, and no
 * exception is expected. The helper table collects the names of successive rows so that whole
 * tables can be compared.
 */
#include "Measurement/spectrumLabel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace quorral;

namespace {

// A negative rows means as many rows as size. Fewer are asked for when size counts the levels of
// three axes: 108 levels are 36 rows, and 42 are 14.
std::vector<std::string> table(int size, const std::string& type = "", int rows = -1) {
    const SpectrumLabel labels;
    std::vector<std::string> out;
    for (int i = 0; i < (rows < 0 ? size : rows); ++i) out.push_back(labels.getLabel(size, i, type));
    return out;
}

// Closing rows shared by several tables, after their frequency bands.
const std::vector<std::string> totals = {"Total A", "Total C", "Total Z"};

std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

TEST(SpectrumLabel, RowsOfTheSpecimenTable) {
    const SpectrumLabel labels;
    // The type can change the table for the same size, and a size without a table, such as 50,
    // gives an empty name. So do rows before the start or past the end, such as -1 and 38 of 38.
    // For type 342 with 108 levels the row wraps every 36: row 40 is row 4 of the second axis,
    // hence 0.25.
    const struct {
        int size;
        int index;
        std::string s;
        std::string expected;
    } cases[] = {
        {38, 0, "", "8.0"},        {38, 37, "746", "Total Z"}, {7, 6, "", "4.0k"},       {31, 19, "", "1.60k"},
        {64, 9, "", "60.0"},       {125, 124, "", "Total Z"},  {38, 38, "", ""},         {38, -1, "", ""},
        {12, 0, "624", "31.5"},    {48, 20, "624", "80.0"},    {108, 0, "342", "0.1"},   {108, 35, "342", "Total BL Wm"},
        {108, 40, "342", "0.25"},  {42, 13, "342", "BL Wm"},   {42, 14, "342", ""},      {10, 2, "342", "0.5"},
        {60, 47, "627", "40.0k"},  {60, 48, "627", ""},        {50, 3, "746", ""},       {50, 3, "", ""},
        {64, 37, "", "1.50k"},     {125, 0, "", "20.5"},       {125, 121, "", "21.8k"},  {108, 3, "3420", "0.2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(labels.getLabel(c.size, c.index, c.s), c.expected) << c.size << " " << c.index << " " << c.s;
    }
}

TEST(SpectrumLabel, WholeTables) {
    EXPECT_EQ(table(7), (std::vector<std::string>{"63.0", "125.0", "250.0", "500.0", "1.0k", "2.0k", "4.0k"}));
    EXPECT_EQ(table(12), join({"31.5", "63.0", "125.0", "250.0", "500.0", "1.0k", "2.0k", "4.0k", "8.0k"}, totals));
    EXPECT_EQ(table(14), join({"16.0", "31.5", "63.0", "125.0", "250.0", "500.0", "1.0k", "2.0k", "4.0k", "8.0k",
                               "16.0k"},
                              totals));
    EXPECT_EQ(table(19), join({"1.0", "2.0", "4.0", "8.0", "16.0", "31.5", "63.0", "125.0", "250.0", "500.0", "1.0k",
                               "2.0k", "4.0k", "8.0k", "16.0k", "31.5k"},
                              totals));
    EXPECT_EQ(table(21), (std::vector<std::string>{"50.0",  "63.0",  "80.0",  "100.0", "125.0", "160.0", "200.0",
                                                   "250.0", "315.0", "400.0", "500.0", "630.0", "800.0", "1.0k",
                                                   "1.25k", "1.6k",  "2.0k",  "2.5k",  "3.15k", "4.0k",  "5.0k"}));
    EXPECT_EQ(table(51, "", 12), (std::vector<std::string>{"0.8", "1.0", "1.25", "1.6", "2.0", "2.5", "3.15", "4.0",
                                                           "5.0", "6.3", "8.0", "10.0"}));
    // Has 48 bands from 0.8 to 40.0k and then the three totals, so the last five rows cover the
    // join between them.
    const auto t51 = table(51);
    EXPECT_EQ(std::vector<std::string>(t51.end() - 5, t51.end()),
              (std::vector<std::string>{"31.5k", "40.0k", "Total A", "Total C", "Total Z"}));
    // Here the band is spelled 1.60k, while the 21-row table has 1.6k. Clients see these texts, so
    // the spelling of each table is kept as it stands.
    const auto t31 = table(31);
    EXPECT_EQ(std::vector<std::string>(t31.begin() + 17, t31.begin() + 21),
              (std::vector<std::string>{"1.0k", "1.25k", "1.60k", "2.0k"}));
    EXPECT_EQ(table(42, "342", 14), (std::vector<std::string>{"0.125", "0.25", "0.5", "1.0", "2.0", "4.0", "8.0",
                                                             "16.0", "31.5", "63.0", "125.0", "BL Wf", "BL Wd",
                                                             "BL Wm"}));
    // One axis has 33 bands, rows 0 to 32, followed by three totals of its own.
    const auto t342 = table(108, "342", 36);
    EXPECT_EQ(t342[32], "160.0");
    EXPECT_EQ(std::vector<std::string>(t342.begin() + 33, t342.end()),
              (std::vector<std::string>{"Total BL Wf", "Total BL Wd", "Total BL Wm"}));
    // Every table names each row.
    for (int size : {7, 12, 13, 14, 18, 19, 21, 31, 34, 38, 48, 51, 64, 125}) {
        for (const auto& label : table(size)) EXPECT_FALSE(label.empty()) << size;
    }
    // With 60 levels the table for 624 names 48 rows, so the check stops there.
    for (const auto& label : table(60, "624", 48)) EXPECT_FALSE(label.empty());
}

// Sixth-octave rows grow by a factor of 10^0.05, twenty to a decade: from 0.75, row 26 is 0.75 ×
// 10^1.3, about 15.0. Twelfth-octave rows take half that step, so 20.5 reaches 23.0 after two. The
// flag full picks the lower starting point. Names keep three significant digits and change to k
// from 1000, so row 62 is 944.0 and row 63 is 1.06k. An octave fraction of 3 is not computed and
// gives an empty name.
TEST(SpectrumLabel, ComputedFractionalOctaveLabels) {
    const SpectrumLabel labels;
    const struct {
        int index;
        int octave;
        bool full;
        std::string expected;
    } cases[] = {
        {0, 6, true, "0.75"},    {1, 6, true, "0.841"},   {26, 6, true, "15.0"},   {62, 6, true, "944.0"},
        {63, 6, true, "1.06k"},  {86, 6, true, "15.0k"},  {0, 6, false, "21.1"},   {34, 6, false, "1.06k"},
        {0, 12, true, "0.729"},  {0, 12, false, "20.5"},  {2, 12, false, "23.0"},  {0, 3, true, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(labels.calculate746Label(c.index, c.octave, c.full), c.expected) << c.index << " " << c.octave;
    }
}
