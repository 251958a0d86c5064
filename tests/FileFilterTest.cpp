/*
 * Checks which device files a FileFilter lets through, by extension and by creation time, and
 * which inputs it refuses. Each test builds a filter and calls it on a DeviceFile that differs
 * only in name or time. Malformed dates throw a ConversionError, while request values of the wrong
 * JSON kind throw std::invalid_argument.
 */
#include "FileFilter.h"

#include <gtest/gtest.h>

using namespace quorral;

namespace {

DeviceFile made(const std::string& name, DateTime created = DateTime{2024, 5, 1, 12, 0, 0}) {
    return DeviceFile(name, 1, created);
}

}  // namespace

TEST(FileFilter, TypesMatchTheExtensionInAnyCase) {
    // A type is written without its dot and must match the whole extension, so ".txt" and "TX"
    // both fail. An empty list passes everything, while an empty type passes only names without an
    // extension. The last row is an accented letter in UTF-8, so folding case has to reach beyond
    // ASCII.
    const struct {
        std::vector<std::string> types;
        const char* name;
        bool passes;
    } cases[] = {
        {{"TXT"}, "A.txt", true},    {{"TXT"}, "A.TXT", true},    {{"txt"}, "A.Txt", true},
        {{".txt"}, "A.txt", false},  {{"KVL", "WAV"}, "A.WAV", true}, {{"KVL"}, "A.WAV", false},
        {{}, "A.WAV", true},         {{}, "NOEXT", true},         {{""}, "NOEXT", true},
        {{""}, "A.TXT", false},      {{"TX"}, "A.TXT", false},    {{"\xC3\x89T"}, "A.\xC3\xA9t", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FileFilter(c.types)(made(c.name)), c.passes)
            << c.name << " against " << testing::PrintToString(c.types);
    }
}

TEST(FileFilter, DateBoundsAreInclusiveAndADateAloneMeansMidnight) {
    // An end date alone stops at the first second of that day: with end 2024-05-02 a file of
    // 00:00:00 passes and one of 00:00:02 does not.
    const struct {
        const char* start;
        const char* end;
        DateTime created;
        bool passes;
    } cases[] = {
        {"2024-05-01", "2024-05-02", {2024, 5, 1, 0, 0, 0}, true},
        {"2024-05-01", "2024-05-02", {2024, 4, 30, 23, 59, 59}, false},
        {"2024-05-01", "2024-05-02", {2024, 5, 2, 0, 0, 0}, true},
        {"2024-05-01", "2024-05-02", {2024, 5, 2, 0, 0, 2}, false},
        {"2024-04-01", "2024-05-01", {2024, 5, 1, 0, 0, 2}, false},
        {"2024-05-01 08:30:00", "2024-05-01 08:30:00", {2024, 5, 1, 8, 30, 0}, true},
        {"2024-05-01 08:30:00", "2024-05-01 09:00:00", {2024, 5, 1, 8, 29, 59}, false},
        {"2024-05-01 8:30:00", "2024-05-01   09:00:00", {2024, 5, 1, 9, 0, 0}, true},
        {"2024-05-01 08:30:00", "2024-05-01 09:00:00", {2024, 5, 1, 9, 0, 1}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.start) + " .. " + c.end);
        EXPECT_EQ(FileFilter({}, c.start, c.end)(made("A.TXT", c.created)), c.passes);
    }
    // The defaults pass every time a directory entry can hold.
    const FileFilter all;
    EXPECT_TRUE(all(made("A.TXT", {1980, 1, 1, 0, 0, 0})));
    EXPECT_TRUE(all(made("A.TXT", {2107, 12, 31, 23, 59, 58})));
}

TEST(FileFilter, RefusesDatesOutsideTheForm) {
    for (const char* bad : {"2024-5-1", " 2024-05-01", "2023-02-29", "2024-05-01 24:00:00", "2024-05-01T08:30:00",
                            "24-05-01 08:30:00", "2024-05-01 08:30:00x", ""}) {
        EXPECT_THROW(FileFilter({}, bad), ConversionError) << '"' << bad << '"';
        // The start is the default here, so that only the end can be the cause of the exception.
        EXPECT_THROW(FileFilter({}, FileFilter::defaultStartDate, bad), ConversionError) << '"' << bad << '"';
    }
    // One-digit parts are accepted when a time follows, although "2024-5-1" alone is refused
    // above.
    EXPECT_NO_THROW(FileFilter({}, "2024-5-1 0:0:0"));
    EXPECT_NO_THROW(FileFilter({}, "2024-05-01\t"));  // trims to 10; the time follows the tab
}

TEST(FileFilter, FromRequestValuesChecksTheirKinds) {
    EXPECT_TRUE(FileFilter::fromJson(Json::array({"kvl"}), "2024-01-01", "2024-12-31")(made("A.KVL")));
    EXPECT_THROW(FileFilter::fromJson("kvl", "2024-01-01", "2024-12-31"), std::invalid_argument);
    EXPECT_THROW(FileFilter::fromJson(Json::array({1}), "2024-01-01", "2024-12-31"), std::invalid_argument);
    EXPECT_THROW(FileFilter::fromJson(Json::array(), 20240101, "2024-12-31"), std::invalid_argument);
}
