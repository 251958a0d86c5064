/*
 * Checks how a settings document is compared with the built-in one, which serves as the model for
 * the kind of each value. Tests spoil a copy of the built-in document and expect the dotted paths
 * of the wrong settings, for a whole document or for one section at its place. The last test has
 * the wrong values replaced and compares the result with the built-in document.
 */
#include "settingsCheck.h"

#include "constants.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace quorral;

namespace {

// The built-in document with a JSON merge patch applied.
Json patched(const Json& builtIn, const char* change) {
    Json document = builtIn;
    // A null in a merge patch removes the member and a list is replaced whole, so a patch cannot
    // leave a null setting behind.
    document.merge_patch(Json::parse(change));
    return document;
}

}  // namespace

TEST(SettingsCheck, SettingsOfTheWrongKindOrOutsideTheirRangeAreNamed) {
    const Json builtIn = defaultConfig("/data");
    struct Case {
        const char* change;
        // The dotted path of the setting to be named, or nothing when the document is accepted.
        std::optional<std::string> expected;
    } cases[] = {
        {R"({})", std::nullopt},
        {R"({"app": {"tcpPort": 8080.0, "unknownSetting": "x"}, "ui": {"darkMode": "yes"}})", std::nullopt},
        {R"({"app": {"tcpPort": "8080"}})", "app.tcpPort"},
        {R"({"app": {"wsEnabled": 1}})", "app.wsEnabled"},
        {R"({"app": {"mqtt": {"port": null}}})", std::nullopt},  // removed by the patch: the default applies
        {R"({"app": {"mqtt": {"port": "1883"}}})", "app.mqtt.port"},
        {R"({"app": {"autoDownload": {"filters": {"fileTypes": "KVL"}}}})", "app.autoDownload.filters.fileTypes"},
        {R"({"app": {"autoDownload": []}})", "app.autoDownload"},
        {R"({"app": []})", "app"},
        {R"({"ui": 5})", "ui"},
        // Ranges.
        {R"({"app": {"tcpPort": 1, "wsPort": 65535, "mqtt": {"port": 1883}}})", std::nullopt},
        {R"({"app": {"tcpPort": 70000}})", "app.tcpPort"},
        {R"({"app": {"tcpPort": 0}})", "app.tcpPort"},
        {R"({"app": {"wsPort": 8001.5}})", "app.wsPort"},
        {R"({"app": {"mqtt": {"port": -1}}})", "app.mqtt.port"},
        {R"({"app": {"autoDownload": {"storageClearing": {"storage": {"value": 0}, "date": {"value": 0.5}}}}})",
         std::nullopt},
        {R"({"app": {"autoDownload": {"storageClearing": {"storage": {"value": -1}}}}})",
         "app.autoDownload.storageClearing.storage.value"},
    };
    // Ports pass at both ends, 1 and 65535, and as 8080.0, but 8001.5 is named for its fraction.
    // Storage clearing values may be 0 or 0.5 but not negative.
    for (const auto& c : cases) {
        EXPECT_EQ(invalidSetting(patched(builtIn, c.change), builtIn), c.expected) << c.change;
    }
    Json notFinite = builtIn;
    // Set directly, because JSON text has no way to write NaN or infinity.
    notFinite["app"]["tcpPort"] = std::nan("");
    EXPECT_EQ(invalidSetting(notFinite, builtIn), "app.tcpPort");
    // Starts afresh, or the bad port would be named again.
    notFinite = builtIn;
    notFinite["app"]["autoDownload"]["storageClearing"]["date"]["value"] = std::numeric_limits<double>::infinity();
    EXPECT_EQ(invalidSetting(notFinite, builtIn), "app.autoDownload.storageClearing.date.value");
    // An absent section is an error, while an empty "app" passes and the missing "ui" is named
    // next.
    EXPECT_EQ(invalidSetting(Json::object(), builtIn), "app");
    EXPECT_EQ(invalidSetting(Json{{"app", Json::object()}}, builtIn), "ui");
}

TEST(SettingsCheck, ASectionIsCheckedAtItsPlaceAndRefusedByName) {
    const Json builtIn = defaultConfig("/data");
    Json section = builtIn["app"]["autoDownload"];
    // The path tells where in the built-in document the section's model lies.
    EXPECT_NO_THROW(checkSettings(section, builtIn, "app.autoDownload"));
    section["filters"]["devices"] = "12345";
    section["enabled"] = "yes";
    EXPECT_EQ(wrongSettings(section, builtIn, "app.autoDownload"),
              (std::vector<std::string>{"app.autoDownload.enabled", "app.autoDownload.filters.devices"}));
    try {
        // Of the two wrong settings the exception names the first in the list above.
        checkSettings(section, builtIn, "app.autoDownload");
        FAIL() << "no refusal";
    } catch (const InvalidSettingError& e) {
        EXPECT_STREQ(e.what(), "Invalid configuration: app.autoDownload.enabled");
    }
}

TEST(SettingsCheck, RepairPutsTheBuiltInValueInThePlaceOfEachWrongSetting) {
    const Json builtIn = defaultConfig("/data");
    Json document = patched(builtIn, R"({"app": {"tcpPort": 70000, "echo": "yes", "extra": {"deep": [1]},)"
                                     R"( "autoDownload": {"enabled": 1, "filters": {"devices": {"a": 1}}}}, "ui": 3})");
    // Works in place and returns the replaced paths. "ui", wrong as a whole, comes before the
    // settings inside "app" although the patch names it last.
    const auto repaired = repairSettings(document, builtIn);
    EXPECT_EQ(repaired, (std::vector<std::string>{"ui", "app.tcpPort", "app.echo", "app.autoDownload.enabled",
                                                  "app.autoDownload.filters.devices"}));
    Json expected = builtIn;
    expected["app"]["extra"] = {{"deep", {1}}};  // unknown to the built-in document: kept as it is
    EXPECT_EQ(document, expected);
    // A repaired document has nothing left to repair.
    EXPECT_TRUE(repairSettings(document, builtIn).empty());

    // One section is of the wrong kind and one is absent; both are put back whole.
    Json noSections = {{"app", 5}};
    EXPECT_EQ(repairSettings(noSections, builtIn), (std::vector<std::string>{"app", "ui"}));
    EXPECT_EQ(noSections, builtIn);
}
