/*
 * Checks how type and subtype codes become a display name, with "KV " and the type as the
 * fallback, and that the table of names loads only from a file holding a whole JSON object.
 */
#include "Device/DeviceInfo.h"

#include "testSupport.h"

#include <filesystem>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace quorral;

TEST(DeviceInfo, DisplayNameFromTheTable) {
    // Type 100 holds a text where an object of subtypes belongs. That throws, unlike a missing
    // entry, which falls back.
    const Json typeMap = Json::parse(R"({"742": {"3": "Sound meter 742", "4": ""}, "100": "broken"})");
    const struct {
        const char* type;
        const char* subtype;
        const char* name;
    } cases[] = {
        {"742", "3", "Sound meter 742"},
        {"742", "5", "KV 742"},   // subtype not in the table
        {"742", "4", "KV 742"},   // empty name
        {"742", "03", "KV 742"},  // codes are exact texts
        {"999", "3", "KV 999"},   // type not in the table
        {"", "", "KV "},
    };
    for (const auto& c : cases) EXPECT_EQ(deviceDisplayName(typeMap, c.type, c.subtype), c.name) << c.type << "/" << c.subtype;
    EXPECT_THROW(deviceDisplayName(typeMap, "100", "1"), std::runtime_error);

    const auto info = makeDeviceInfo(typeMap, "A123", "742", "3");
    EXPECT_EQ(info.serial, "A123");
    EXPECT_EQ(info.type, "742");
    EXPECT_EQ(info.subtype, "3");
    EXPECT_EQ(info.name, "Sound meter 742");
    EXPECT_EQ(info.firmware, "");

    const DeviceInfo empty;
    EXPECT_EQ(empty.name, "KV ");
    EXPECT_EQ(empty.serial, "");
}

TEST(DeviceInfo, TheDisplayNameTableIsRequiredAndWhole) {
    // The table as installed beside the program.
    const auto table = loadTypeMap(std::filesystem::path(QUORRAL_SOURCE_ASSETS) / typeMapFileName);
    for (const char* type : {"346", "561", "742", "746", "458", "738", "735", "342", "624", "627"}) {
        ASSERT_TRUE(table.contains(type)) << type;
        ASSERT_TRUE(table[type].is_object()) << type;
        EXPECT_FALSE(table[type].empty()) << type;
        // Each name must begin with its own type, as "KV 742A" does under 742, so an entry filed
        // under the wrong type is caught.
        for (const auto& [subtype, name] : table[type].items()) {
            EXPECT_TRUE(name.is_string() && name.get<std::string>().starts_with(std::string("KV ") + type))
                << type << "/" << subtype;
        }
    }
    EXPECT_EQ(makeDeviceInfo(table, "1", "742", "1").name, "KV 742A");

    const quorral::test::TempDir dir;
    // The last two are valid JSON but no objects, and are refused like the cut-off text.
    const struct {
        const char* content;  // null: no file
    } broken[] = {{nullptr}, {""}, {"{\"742\": "}, {"[1, 2]"}, {"\"742\""}};
    // The file is removed each round, so none reads what the one before left. A null content must
    // not reach the stream, hence "(missing)".
    for (const auto& b : broken) {
        const auto file = dir / "subtypeMap.json";
        std::filesystem::remove(file);
        if (b.content) dir.write("subtypeMap.json", b.content);
        EXPECT_THROW(loadTypeMap(file), std::runtime_error) << (b.content ? b.content : "(missing)");
    }
    dir.write("subtypeMap.json", R"({"742": {"1": "Meter"}})");
    EXPECT_EQ(loadTypeMap(dir / "subtypeMap.json")["742"]["1"], "Meter");
}
