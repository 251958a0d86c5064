/*
 * Checks how build parameters are read from a JSON file, and the lookup of single values beneath
 * it. The loader is tested through the parameters it returns and the text it prints: a missing
 * file gives an info line, an unusable one a warning, and a readable one nothing. In each of these
 * cases the caller gets a complete set of parameters, with defaults in place of what could not be
 * taken. The expected system is "linux", so these tests belong on that platform.
 */
#include "loadBuildParams.h"

#include "testSupport.h"

#include <gtest/gtest.h>

#include <sstream>

using quorral::load_param;
using quorral::loadBuildParams;
using quorral::test::TempDir;
using Json = nlohmann::ordered_json;

TEST(LoadBuildParams, MissingFilePrintsOneInfoLineAndKeepsDefaults) {
    TempDir dir;
    std::ostringstream out;
    const auto params = loadBuildParams(dir.path() / "buildparams.json", out);
    // The message names the file without its folder, although a full path was passed in.
    EXPECT_EQ(out.str(), "INFO: 'buildparams.json' not found.\n");
    EXPECT_EQ(params.architecture, std::nullopt);
    EXPECT_TRUE(params.alwaysToken);
    EXPECT_EQ(params.system, "linux");
}

TEST(LoadBuildParams, BrokenFilePrintsOneWarningLineAndKeepsDefaults) {
    const struct {
        const char* name;
        const char* content;  // nullptr: a folder stands at the file's place
    } cases[] = {
        {"invalid JSON", R"({"architecture": "x64",)"},
        {"empty file", ""},
        {"not an object", R"(["x64", false])"},
        {"a folder", nullptr},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto file = dir.path() / "buildparams.json";
        if (c.content != nullptr) dir.write("buildparams.json", c.content);
        else std::filesystem::create_directory(file);
        std::ostringstream out;
        const auto params = loadBuildParams(file, out);
        const std::string text = out.str();
        EXPECT_TRUE(text.starts_with("WARNING: Error loading 'buildparams.json': ")) << c.name << ": " << text;
        EXPECT_TRUE(text.ends_with(".\n")) << c.name << ": " << text;
        // The first line feed must be the last character, so error text from the parser may not
        // break the line. Empty output would pass this comparison, since both sides become npos;
        // the prefix check above rules that out.
        EXPECT_EQ(text.find('\n'), text.size() - 1) << c.name << ": " << text;
        EXPECT_EQ(params.architecture, std::nullopt) << c.name;
        EXPECT_TRUE(params.alwaysToken) << c.name;
    }
}

// A value is taken if both its type and its spelling fit: "ARM64" is refused for its case, and
// neither the string "false" nor the number 0 turns alwaysToken off. Refused values fall back to
// the default without a message. The "darwin" in the first row is ignored in favour of the running
// system.
TEST(LoadBuildParams, TakesOnlyAcceptedValuesAndAlwaysAsksTheRunningSystem) {
    const struct {
        const char* content;
        std::optional<std::string> architecture;
        bool alwaysToken;
    } cases[] = {
        {R"({"runFlask": true, "alwaysToken": true, "system": "darwin", "architecture": "arm64"})", "arm64", true},
        {R"({"architecture": "x64", "alwaysToken": false})", "x64", false},
        {R"({"architecture": "x86"})", std::nullopt, true},
        {R"({"architecture": "ARM64"})", std::nullopt, true},
        {R"({"architecture": null})", std::nullopt, true},
        {R"({"alwaysToken": "false"})", std::nullopt, true},
        {R"({"alwaysToken": 0})", std::nullopt, true},
        {R"({})", std::nullopt, true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        std::ostringstream out;
        const auto params = loadBuildParams(dir.write("buildparams.json", c.content), out);
        EXPECT_EQ(out.str(), "") << c.content;
        EXPECT_EQ(params.system, "linux") << c.content;
        EXPECT_EQ(params.architecture, c.architecture) << c.content;
        EXPECT_EQ(params.alwaysToken, c.alwaysToken) << c.content;
    }
}

// The arguments are the parsed file, the key, the default and an optional list of accepted values.
// The default steps in when the key is absent or when there is no parsed file at all.
TEST(LoadParam, AnEmptyAcceptedListTakesTheStoredValueAsItIs) {
    const Json params = Json::parse(R"({"port": 8000, "name": "gw", "list": [1, 2]})");
    EXPECT_EQ(load_param(params, "port", nullptr), 8000);
    EXPECT_EQ(load_param(params, "list", nullptr), Json::parse("[1, 2]"));
    EXPECT_EQ(load_param(params, "missing", "fallback"), "fallback");
    EXPECT_EQ(load_param(std::nullopt, "port", 80), 80);
    EXPECT_EQ(load_param(params, "name", "other", {"gw", "box"}), "gw");
    // JSON numbers compare by value across integer and floating point, so the stored 8000 matches
    // the accepted 8000.0.
    EXPECT_EQ(load_param(params, "port", nullptr, {8000.0}), 8000);
}
