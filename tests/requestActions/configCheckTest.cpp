/*
 * Checks invalidSetting, which compares a configuration with the built-in one and returns the
 * dotted path of a setting of the wrong kind, or nothing.
 */
#include "requestActions/configCheck.h"

#include "constants.h"

#include <gtest/gtest.h>

using namespace quorral;

TEST(ConfigCheck, SettingsOfTheWrongKindAreNamed) {
    const Json builtIn = defaultConfig("/data");
    // 8080.0 passes as a number while "8080" does not, and unknown settings are ignored. When a
    // whole section has the wrong kind, the section itself is named.
    struct Case {
        const char* change;  // a JSON merge patch of the built-in document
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
    };
    for (const auto& c : cases) {
        // Patched as a copy, so that the built-in document stays intact for the comparison and for
        // the next row.
        Json document = builtIn;
        document.merge_patch(Json::parse(c.change));
        const auto got = invalidSetting(document, builtIn);
        EXPECT_EQ(got, c.expected) << c.change;
    }
}
