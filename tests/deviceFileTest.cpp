/*
 * Pins what a DeviceFile derives from its name and path, what it compares equal to, and its text
 * and JSON forms. Equality accepts another file, a text or a catalogue row, and each kind looks at
 * different fields, so two values can match in one sense and differ in another.
 */
#include "deviceFile.h"

#include <gtest/gtest.h>

#include <memory>

using namespace quorral;

namespace {

// Declared only in this test, so the comparison has to work with a row type it does not know by
// name, through these members.
struct Row {
    std::string onDevicePath;
    long long onDeviceSize;
    std::string date_created;
};

const DateTime may1{2024, 5, 1, 8, 30, 0};

}  // namespace

TEST(DeviceFile, ExtensionNeedsExactlyOneDot) {
    // A second dot gives no extension at all, not the last part: "A.B.C" yields "". A leading dot
    // counts as the one dot, so ".X" yields "X".
    const struct {
        const char* name;
        const char* extension;
    } cases[] = {{"A.TXT", "TXT"}, {"NAME.", ""}, {"NAME", ""}, {"A.B.C", ""}, {".", ""}, {"..", ""}, {".X", "X"}};
    for (const auto& c : cases) EXPECT_EQ(DeviceFile(c.name).extension, c.extension) << c.name;
}

TEST(DeviceFile, FullPathJoinsThePathValueWithTheName) {
    // An empty path adds no slash, and a relative path stays relative. Doubled slashes and "."
    // parts drop out: "//DATA//./X/" gives "/DATA/X/A.TXT".
    const struct {
        const char* path;
        const char* full;
    } cases[] = {{"", "A.TXT"},          {"/", "/A.TXT"},       {"/DATA/2024", "/DATA/2024/A.TXT"},
                 {"DATA", "DATA/A.TXT"}, {"/DATA/", "/DATA/A.TXT"}, {"//DATA//./X/", "/DATA/X/A.TXT"}};
    for (const auto& c : cases) {
        DeviceFile file("A.TXT");
        file.setPath(c.path);
        EXPECT_EQ(file.fullPath(), c.full) << c.path;
    }
}

TEST(DeviceFile, EqualityWithFilesTextsAndCatalogueRows) {
    DeviceFile a("A.TXT", 10, may1, 7);
    a.setPath("/DATA");
    // Files: name and first cluster only.
    EXPECT_EQ(a, DeviceFile("A.TXT", 99, DateTime{2000, 1, 1}, 7, true));
    EXPECT_NE(a, DeviceFile("A.TXT", 10, may1, 8));
    EXPECT_NE(a, NoneFile());
    // The sizes differ (10 and 1) but the files are equal, so their hashes must agree or hashed
    // containers would miss them.
    EXPECT_EQ(std::hash<DeviceFile>()(a), std::hash<DeviceFile>()(DeviceFile("A.TXT", 1, may1, 7)));
    // Texts: full path or bare name, exact.
    for (const char* equal : {"/DATA/A.TXT", "A.TXT"}) {
        EXPECT_TRUE(a == std::string_view(equal)) << equal;
        EXPECT_TRUE(std::string_view(equal) == a) << equal;
    }
    for (const char* other : {"DATA/A.TXT", "a.txt", "/DATA"}) EXPECT_FALSE(a == std::string_view(other)) << other;
    // Catalogue rows: path, size, then the date.
    EXPECT_TRUE(a == (Row{"/DATA/A.TXT", 10, "2024-05-01 08:30:00"}));
    EXPECT_FALSE(a == (Row{"/DATA/A.TXT", 10, "2024-05-01 08:30:01"}));
    // The date text here is no date, yet nothing is thrown: size 11 against 10 already settles the
    // answer.
    EXPECT_FALSE(a == (Row{"/DATA/A.TXT", 11, "not read"}));
    EXPECT_FALSE(a == (Row{"/OTHER/A.TXT", 10, "not read"}));
    // Path and size match, so the date is parsed and its wrong form throws.
    EXPECT_THROW((void)(a == (Row{"/DATA/A.TXT", 10, "2024/05/01"})), ConversionError);
}

TEST(DeviceFile, TextFormsAndRecord) {
    const DeviceFile a("A.TXT", 10, may1, 7);
    EXPECT_EQ(a.text(), "File: A.TXT size: 10, created at: 2024-05-01 08:30:00");
    EXPECT_EQ(a.shortText(), "A.TXT");
    // Comparing the dumped text fixes the order of the members as well as their values.
    EXPECT_EQ(a.asDict("/DATA/").dump(),
              R"({"name":"/DATA/A.TXT","size":10,"dateCreated":"2024-05-01 08:30:00","type":"TXT"})");
    EXPECT_EQ(a.asDict()["name"], "A.TXT");
    const DeviceFile defaults;
    EXPECT_EQ(defaults.text(), "File:  size: 0, created at: 1900-01-01 00:00:00");
    EXPECT_EQ(defaults._address, -1);
    EXPECT_FALSE(defaults.isFolder());
    EXPECT_TRUE(defaults.exists());
}
