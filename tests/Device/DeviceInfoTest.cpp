#include "Device/DeviceInfo.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace quorral;

TEST(DeviceInfo, DisplayNameFromTheTable) {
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
