/*
 * Runs Config against real files in temporary directories and checks the document it holds, the
 * files it writes, the lines it logs and how often it asks for a restart. Loading lays the stored
 * settings over the built-in document, repairs or sets aside what it can't use, and keeps going.
 * Later changes go through limit checks and the file write before they become live, so a refused
 * or failed change must leave document, files and restart count as they were. Channels for
 * websocket and mqtt live in two files of their own.
 */
#include "config.h"

#include "constants.h"
#include "testSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <future>

using namespace quorral;
using quorral::test::CapturedLog;
using quorral::test::readFile;
using quorral::test::TempDir;
using quorral::test::writeFile;

namespace {

// Holds what one Config needs. Members are destroyed in reverse order, so config goes before the
// log and the directory it uses. The restart callback captures this, so a Store has to stay where
// it was built.
struct Store {
    TempDir dir;
    CapturedLog log;
    int restarts = 0;
    std::unique_ptr<Config> config;

    // Calling this again loads the same directory afresh, as a restart of the program would, while
    // the log lines and the restart count carry on.
    Config& open() {
        config = std::make_unique<Config>(
            ConfigPaths{dir.path(), dir / "websocketConfig.json", dir / "mqttConfig.json"},
            defaultConfig(dir.path()), [this] { ++restarts; });
        return *config;
    }
};

}  // namespace

TEST(DeepMerge, MergesObjectsAndLetsTheSecondSideWinElsewhere) {
    // Only two objects are merged member by member. An array replaces the other array whole, so
    // [1,2] with [3] gives [3], and null counts as a value that wins rather than as a missing
    // member.
    const struct {
        const char* a;
        const char* b;
        const char* merged;
    } cases[] = {
        {R"({"x":1,"y":{"p":1,"q":2}})", R"({"y":{"q":3,"r":4},"z":5})", R"({"x":1,"y":{"p":1,"q":3,"r":4},"z":5})"},
        {R"({"l":[1,2]})", R"({"l":[3]})", R"({"l":[3]})"},
        {R"({"x":{"p":1}})", R"({"x":null})", R"({"x":null})"},
        {R"({"x":1})", R"({"x":{"p":1}})", R"({"x":{"p":1}})"},
        {R"({"x":1,"y":2})", R"({})", R"({"x":1,"y":2})"},
    };
    for (const auto& c : cases) {
        const Json a = Json::parse(c.a), b = Json::parse(c.b);
        const Json merged = deep_merge(a, b);
        // Comparing the dumped texts makes the order of members count too: those of the first side
        // come first, new ones such as z follow.
        EXPECT_EQ(merged.dump(), Json::parse(c.merged).dump()) << c.a << " + " << c.b;
        // The inputs must come out unchanged, since the result is a new document.
        EXPECT_EQ(a.dump(), Json::parse(c.a).dump());
    }
}

TEST(Config, FirstStartWithoutAFileUsesTheBuiltInDocumentAndWritesNothing) {
    Store s;
    auto& cfg = s.open();
    EXPECT_EQ(cfg.configData(), defaultConfig(s.dir.path()));
    EXPECT_FALSE(std::filesystem::exists(s.dir / "config.json"));
    const auto lines = s.log.lines();
    // Exactly one line also means that the two missing channel files are no error.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "ERROR - Error loading config [Errno 2] No such file or directory: '" +
                            (s.dir / "config.json").string() + "'. Using defaults.");
    EXPECT_EQ(cfg.getWebsocket(), Json::object());
    EXPECT_EQ(cfg.getMqtt(), Json::object());
}

TEST(Config, FileMembersWinAndTheSaveWritesTheWholeDocumentInBuiltInOrder) {
    Store s;
    // The file names only a few members and puts extra before app, so the test can tell stored
    // values from filled-in ones and file order from built-in order.
    writeFile(s.dir / "config.json",
              R"({"extra": {"é": 1}, "app": {"tcpPort": 9000, "autoDownload": {"enabled": true,)"
              R"( "filters": {"fileTypes": ["svl"]}}}})");
    auto& cfg = s.open();
    EXPECT_EQ(cfg.get("tcpPort"), 9000);
    EXPECT_EQ(cfg.get("wsPort"), 8001);
    const Json ad = cfg.get("autoDownload");
    EXPECT_EQ(ad["enabled"], true);
    EXPECT_EQ(ad["path"], (s.dir / "afd").string());
    // The list from the file replaces the built-in one, while startDate beside it still comes from
    // the built-in document, because filters is an object and is merged.
    EXPECT_EQ(ad["filters"]["fileTypes"], Json::array({"svl"}));
    EXPECT_EQ(ad["filters"]["startDate"], "");
    EXPECT_EQ(ad["storageClearing"]["storage"]["value"], 10);

    cfg.save_config();
    const std::string text = readFile(s.dir / "config.json");
    // app leads although the file began with extra: members known to the built-in document keep
    // its order, and unknown ones are appended at the end.
    const std::string expectedStart = "{\n    \"app\": {\n        \"tcpPort\": 9000,\n        \"echo\": true,\n";
    EXPECT_EQ(text.substr(0, expectedStart.size()), expectedStart);
    EXPECT_NE(text.find("\n    \"extra\": {\n        \"\\u00e9\": 1\n    }\n}"), std::string::npos);
    EXPECT_EQ(text.back(), '}');
    for (unsigned char c : text) EXPECT_LT(c, 0x80);
    EXPECT_TRUE(s.log.contains("INFO - Saved config to file"));

    // The saved file reads back as the same document.
    Store again;
    // This store has a directory of its own, so its built-in autoDownload path differs. The
    // documents can only be equal if the stored path wins.
    writeFile(again.dir / "config.json", text);
    EXPECT_EQ(again.open().configData(), cfg.configData());
}

TEST(Config, BrokenSettingsFilesFallBackWithAnError) {
    // One text is no JSON, one is valid JSON but not an object, and one is empty; all three have
    // to end in the built-in document with a single error.
    for (const char* content : {"not json", "[1, 2]", ""}) {
        Store s;
        writeFile(s.dir / "config.json", content);
        EXPECT_EQ(s.open().get("tcpPort"), 8000) << content;
        ASSERT_EQ(s.log.lines().size(), 1u) << content;
        EXPECT_EQ(s.log.lines()[0].rfind("ERROR - Error loading config ", 0), 0u) << content;
    }
}

TEST(Config, GetFallsBackToTheBuiltInValueWithAWarningOrToTheCallersDefault) {
    Store s;
    writeFile(s.dir / "config.json", R"({"app": {"tcpPort": 9000}})");
    auto& cfg = s.open();
    // A null that a user of the live document put there (a stored one is
    // repaired at load, below).
    cfg.editConfigData([](Json& document) { document["app"]["echo"] = nullptr; });
    // A member that is present wins even when it is null; the caller's default of true would apply
    // only if echo were absent.
    EXPECT_EQ(cfg.get("echo", true), nullptr);
    // The key is in neither document, so the caller's default is returned, and no warning is
    // logged.
    EXPECT_EQ(cfg.get("noSuchKey", 7), 7);
    EXPECT_TRUE(s.log.lines().empty());

    // set_new_config takes the document as it is and does not fill gaps from the built-in one. The
    // erased tcpPort therefore stays absent, and get falls back to 8000, not to the 9000 of the
    // file.
    Json doc = cfg.configData();
    doc["app"].erase("tcpPort");
    cfg.set_new_config(doc);
    EXPECT_EQ(cfg.get("tcpPort"), 8000);
    EXPECT_EQ(cfg.get("tcpPort"), 8000);
    int warnings = 0;
    // The comparison is evaluated first and adds 1 or 0. Two calls of get must give two warnings,
    // so the fallback value isn't stored into the live document.
    for (const auto& line : s.log.lines()) warnings += line == "WARNING - using default config for tcpPort -> 8000";
    EXPECT_EQ(warnings, 2);

    // The value is written as message texts write values, not as JSON.
    doc["app"].erase("echo");
    doc["app"].erase("mqtt");
    cfg.set_new_config(doc);
    EXPECT_EQ(cfg.get("echo"), true);
    EXPECT_EQ(cfg.get("mqtt")["port"], 1883);
    // Objects appear here with single quotes and True, unlike the compact JSON that valueText
    // gives for containers by default.
    for (const char* line : {"WARNING - using default config for echo -> True",
                             "WARNING - using default config for mqtt -> {'enabled': True, 'username': '', "
                             "'port': 1883, 'host': '', 'ssl': False}"}) {
        const auto lines = s.log.lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
    }
}

TEST(Config, NewDocumentsRestartOnlyWhenTheAppSectionChanges) {
    const struct {
        const char* name;
        std::function<void(Json&)> change;
        bool restart;
    } cases[] = {
        {"ui only", [](Json& d) { d["ui"]["darkMode"] = true; }, false},
        {"app member order", [](Json& d) {
             // Rebuilds app back to front with the same keys and values. A mere change of order
             // must not cost a restart.
             Json app = Json::object();
             for (auto it = d["app"].rbegin(); it != d["app"].rend(); ++it) app[it.key()] = *it;
             d["app"] = app;
         }, false},
        {"app value", [](Json& d) { d["app"]["echo"] = false; }, true},
        {"no app", [](Json& d) { d.erase("app"); }, true},
    };
    for (const auto& c : cases) {
        Store s;
        auto& cfg = s.open();
        Json doc = cfg.configData();
        c.change(doc);
        cfg.set_new_config(doc);
        // The count is taken after a single call, so it shows both that the callback ran when
        // needed and that it did not run twice.
        EXPECT_EQ(s.restarts, c.restart ? 1 : 0) << c.name;
        // The file must match the new document exactly, even without an app section: nothing is
        // filled in from the built-in values on saving.
        EXPECT_EQ(Json::parse(readFile(s.dir / "config.json")), doc) << c.name;
        EXPECT_TRUE(s.log.contains(std::string("INFO - Restart needed ") + (c.restart ? "True" : "False"))) << c.name;
    }
}

TEST(Config, ResetRestoresTheBuiltInDocument) {
    Store s;
    auto& cfg = s.open();
    // The document already equals the built-in one, so app doesn't change and no restart follows.
    cfg.set_default();
    EXPECT_EQ(s.restarts, 0);
    cfg.editConfigData([](Json& d) { d["app"]["autoDownload"]["enabled"] = true; });
    cfg.save_config();
    cfg.set_default();
    // The total of one covers the edit, the save and the reset together, so editing and saving add
    // no restart beyond the one for the reset.
    EXPECT_EQ(s.restarts, 1);
    EXPECT_EQ(cfg.get("autoDownload")["enabled"], false);
}

TEST(Config, ChannelContainersReadTheirFormsAndKeepVersion) {
    Store s;
    // This file holds one bare definition instead of named channels. It is taken as the channel
    // main, and its empty version stays part of that definition. The mqtt file below already names
    // its topic.
    writeFile(s.dir / "websocketConfig.json", R"({"interval": 1, "version": ""})");
    writeFile(s.dir / "mqttConfig.json", R"({"topicA": {"interval": 2}})");
    auto& cfg = s.open();
    EXPECT_EQ(cfg.getWebsocket(), Json::parse(R"({"main": {"interval": 1, "version": ""}})"));
    EXPECT_EQ(cfg.getMqtt(), Json::parse(R"({"topicA": {"interval": 2}})"));
    EXPECT_TRUE(cfg.hasMqtt("topicA"));
    // The container's own version entry sits beside the topics but must not pass for one.
    EXPECT_FALSE(cfg.hasMqtt("version"));

    // Without a name the definition goes to main and replaces it whole, so the old version member
    // is gone afterwards.
    cfg.setWebsocket(Json{{"interval", 5}});
    // This name collides with the container's version entry, so the list of channels read next
    // must not show it.
    cfg.setWebsocket(Json{{"x", 1}}, "version");
    EXPECT_EQ(cfg.getWebsocket(), Json::parse(R"({"main": {"interval": 5}})"));
    cfg.setMqtt(Json{{"interval", 3}}, "topicB");
    cfg.removeMqtt("topicA");
    cfg.saveMqtt();
    // The version entry is written first and with a value, although the file loaded at the start
    // had none.
    EXPECT_EQ(readFile(s.dir / "mqttConfig.json"),
              "{\n    \"version\": \"1.0.0\",\n    \"topicB\": {\n        \"interval\": 3\n    }\n}");
    EXPECT_TRUE(s.log.contains("INFO - save mqtt config"));
    EXPECT_TRUE(s.log.contains("INFO - setting mqtt {\"interval\": 3} for channel topicB current config"));

    // The next load replaces a channel named "version" by the container's version.
    Store again;
    writeFile(again.dir / "websocketConfig.json", readFile(s.dir / "websocketConfig.json"));
    EXPECT_EQ(again.open().getWebsocket(), Json::parse(R"({"main": {"interval": 5}})"));
}

TEST(Config, ChannelFilesOfOtherVersionsAndBrokenOnes) {
    Store s;
    // An unfamiliar version doesn't stop the load: channel a is still read, and the version is
    // left out of the result.
    writeFile(s.dir / "websocketConfig.json", R"({"version": "2.0", "a": {}})");
    // Valid JSON that is not an object yields no topics and an error, while the websocket channels
    // load regardless.
    writeFile(s.dir / "mqttConfig.json", R"([1])");
    auto& cfg = s.open();
    EXPECT_EQ(cfg.getWebsocket(), Json::parse(R"({"a": {}})"));
    EXPECT_EQ(cfg.getMqtt(), Json::object());
    EXPECT_TRUE(s.log.contains("ERROR - "));
}

namespace {

// A text `depth` arrays deep around a number.
std::string nestedText(std::size_t depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }

// nested(2) parses "[[1]]" and so adds two levels below the place it is put.
Json nested(std::size_t depth) { return Json::parse(nestedText(depth)); }

// Matches on the prefix only, because what follows "damaged-" differs from file to file. The order
// of the result is that of the directory walk, which is unspecified.
std::vector<std::filesystem::path> movedAside(const TempDir& dir, const std::string& name) {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        if (entry.path().filename().string().rfind(name + ".damaged-", 0) == 0) found.push_back(entry.path());
    }
    return found;
}

}  // namespace

TEST(Config, WhatIsBeyondTheStoreLimitsIsRefusedAndNothingChanges) {
    // The string alone fills the whole size limit, so the quotes and members around it push the
    // file over.
    const std::string big(StoreLimits::maxFileBytes, 'x');
    const struct {
        const char* name;
        std::function<void(Config&)> store;
        const char* file;
        std::string error;
    } cases[] = {
        {"deep settings", [](Config& c) {
             Json d = c.configData();
             // The document and ui are two levels, and 31 arrays below them make 33, one more than
             // the limit of 32.
             d["ui"]["x"] = nested(StoreLimits::maxDepth - 1);
             c.installConfig(d);
         }, "config.json", "The settings document is nested more than 32 levels deep"},
        {"large settings", [&](Config& c) {
             Json d = c.configData();
             d["ui"]["x"] = big;
             c.set_new_config(d);
         }, "config.json", "The settings document would make config.json larger than 1048576 bytes"},
        {"deep edit", [](Config& c) { c.changeConfig([](Json& d) { d["app"]["x"] = nested(40); }); },
         "config.json", "The settings document is nested more than 32 levels deep"},
        {"deep channel", [](Config& c) { c.setWebsocket(Json{{"Requests", nested(StoreLimits::maxDepth)}}, "a"); },
         "websocketConfig.json", "The channel definition is nested more than 32 levels deep"},
        {"large topic", [&](Config& c) { c.setMqtt(Json{{"Requests", Json::array()}, {"x", big}}, "a"); },
         "mqttConfig.json", "The topic definition would make mqttConfig.json larger than 1048576 bytes"},
    };
    for (const auto& c : cases) {
        Store s;
        auto& cfg = s.open();
        // Writing both channels and the settings first puts all three files on disk, so the later
        // comparison has real content to compare and shows that the refused change didn't touch
        // it.
        cfg.setWebsocket(Json{{"Requests", Json::array()}}, "a");
        cfg.setMqtt(Json{{"Requests", Json::array()}}, "a");
        cfg.save_config();
        const Json before = cfg.configData();
        const std::string fileBefore = readFile(s.dir / c.file);
        try {
            c.store(cfg);
            // Records the failure without leaving the test, so the checks of the state below still
            // run.
            ADD_FAILURE() << c.name << ": stored";
        } catch (const StoreLimitError& e) {
            EXPECT_EQ(e.what(), c.error) << c.name;
        }
        EXPECT_EQ(cfg.configData(), before) << c.name;
        // The extra parentheses keep the commas inside the braces from being read as further macro
        // arguments.
        EXPECT_EQ(cfg.getWebsocket(), (Json{{"a", {{"Requests", Json::array()}}}})) << c.name;
        EXPECT_EQ(cfg.getMqtt(), (Json{{"a", {{"Requests", Json::array()}}}})) << c.name;
        EXPECT_EQ(readFile(s.dir / c.file), fileBefore) << c.name;
        // Even the edit under app asks for no restart, since a refused change must stop before the
        // callback.
        EXPECT_EQ(s.restarts, 0) << c.name;
    }
    // At the bounds themselves all is stored.
    Store s;
    auto& cfg = s.open();
    // A channel's depth is counted from its definition, not from the file's container: one object
    // and 31 arrays make exactly 32.
    cfg.setWebsocket(Json{{"Requests", nested(StoreLimits::maxDepth - 1)}}, "a");
    Json d = cfg.configData();
    // Here the document and ui count as two levels, so 30 arrays reach the limit of 32. Only ui
    // changes, and installConfig answers false.
    d["ui"]["x"] = nested(StoreLimits::maxDepth - 2);
    EXPECT_FALSE(cfg.installConfig(d));
    EXPECT_EQ(cfg.configData(), d);
}

TEST(Config, AFileThatCannotBeWrittenLeavesTheLiveSettingsAsTheyWere) {
    TempDir dir;
    CapturedLog log;
    int restarts = 0;
    const auto missing = dir / "missing";  // no such folder: every write fails
    // Construction itself must succeed without the folder, falling back to the built-in document;
    // only later writes may throw.
    Config cfg(ConfigPaths{missing, missing / "websocketConfig.json", missing / "mqttConfig.json"},
               defaultConfig(dir.path()), [&] { ++restarts; });
    const Json before = cfg.configData();
    Json changed = before;
    // A change under app would normally call for a restart, so the count of zero below proves that
    // the write has to succeed before the callback runs.
    changed["app"]["echo"] = false;
    EXPECT_ANY_THROW(cfg.set_new_config(changed));
    EXPECT_ANY_THROW(cfg.changeConfig([](Json& document) { document["ui"]["darkMode"] = true; }));
    EXPECT_ANY_THROW(cfg.setWebsocket(Json{{"Requests", Json::array()}}, "a"));
    EXPECT_ANY_THROW(cfg.setMqtt(Json{{"Requests", Json::array()}}, "a"));
    // Had the live document been replaced before the write, it would now differ from the file that
    // a next start reads.
    EXPECT_EQ(cfg.configData(), before);
    EXPECT_EQ(cfg.getWebsocket(), Json::object());
    EXPECT_EQ(cfg.getMqtt(), Json::object());
    EXPECT_EQ(restarts, 0);
    EXPECT_FALSE(log.contains("Saved config to file"));
}

TEST(Config, StoredFilesBeyondTheLimitsAreMovedAsideAndTheBuiltInValuesUsed) {
    const std::string channel = R"({"Requests": [{"Request": "getVersion"}]})";
    // Each limit is tried just beyond and exactly at its bound. Settings count from the document's
    // root (2 + 31 = 33 is too deep, 2 + 30 = 32 is kept), channels from their own definition (1 +
    // 32 is too deep, 1 + 31 is kept). The older form without named channels follows the same
    // count.
    const struct {
        const char* name;
        const char* file;
        std::string content;
        bool movedAside;
    } cases[] = {
        {"deep settings", "config.json", R"({"ui": {"x": )" + nestedText(StoreLimits::maxDepth - 1) + "}}", true},
        {"large settings", "config.json",
         R"({"ui": {"x": ")" + std::string(StoreLimits::maxFileBytes, 'x') + R"("}})", true},
        {"settings at the bound", "config.json", R"({"ui": {"x": )" + nestedText(StoreLimits::maxDepth - 2) + "}}",
         false},
        {"deep channel", "websocketConfig.json",
         R"({"version": "1.0.0", "a": {"x": )" + nestedText(StoreLimits::maxDepth) + "}}", true},
        {"deep channel of the older form", "websocketConfig.json",
         R"({"x": )" + nestedText(StoreLimits::maxDepth) + "}", true},
        {"channel at the bound", "websocketConfig.json",
         R"({"version": "1.0.0", "a": {"x": )" + nestedText(StoreLimits::maxDepth - 1) + "}}", false},
        {"large topics", "mqttConfig.json",
         R"({"a": )" + channel + R"(, "b": {"x": ")" + std::string(StoreLimits::maxFileBytes, 'x') + R"("}})", true},
    };
    for (const auto& c : cases) {
        Store s;
        writeFile(s.dir / c.file, c.content);
        auto& cfg = s.open();
        const auto aside = movedAside(s.dir, c.file);
        // Content at the bound is ordinary, so the file must stay in place under its own name.
        if (!c.movedAside) {
            EXPECT_TRUE(aside.empty()) << c.name;
            EXPECT_TRUE(std::filesystem::exists(s.dir / c.file)) << c.name;
            continue;
        }
        ASSERT_EQ(aside.size(), 1u) << c.name;
        // The moved file keeps its content byte for byte, so that nothing the user stored is lost.
        EXPECT_EQ(readFile(aside[0]), c.content) << c.name;
        EXPECT_FALSE(std::filesystem::exists(s.dir / c.file)) << c.name;
        EXPECT_TRUE(s.log.contains("moved it to " + aside[0].string())) << c.name;
        EXPECT_EQ(cfg.configData(), defaultConfig(s.dir.path())) << c.name;
        EXPECT_EQ(cfg.getWebsocket(), Json::object()) << c.name;
        // In the large topics row this includes topic a, which is fine by itself: a file over the
        // limit is set aside whole, not topic by topic.
        EXPECT_EQ(cfg.getMqtt(), Json::object()) << c.name;
    }
    // A second damaged file of the same second gets a name of its own.
    Store s;
    // The first load moves its file away, so the same name is free for the second one. Both copies
    // must survive, which means the second move may not overwrite the first.
    writeFile(s.dir / "config.json", R"({"ui": {"x": )" + nestedText(40) + "}}");
    s.open();
    writeFile(s.dir / "config.json", R"({"ui": {"x": )" + nestedText(40) + "}}");
    s.open();
    EXPECT_EQ(movedAside(s.dir, "config.json").size(), 2u);
}

TEST(Config, StoredFilesThatAreNoRegularFilesAreMovedAsideAtOnce) {
    // A FIFO would block the start for ever, a device would never end.
    const struct {
        const char* file;
        const char* error;
    } cases[] = {
        {"config.json", "ERROR - Error loading config the file is not a regular file; moved it to "},
        {"websocketConfig.json", "ERROR - Error loading "},
        {"mqttConfig.json", "ERROR - Error loading "},
    };
    for (const auto& c : cases) {
        // A FIFO without a writer blocks whoever opens it for reading, and /dev/zero supplies
        // bytes without end. The link also checks that the kind of file is judged by its target.
        for (const bool fifo : {true, false}) {
            Store s;
            const auto stored = s.dir / c.file;
            if (fifo) {
                ASSERT_EQ(::mkfifo(stored.c_str(), 0600), 0);
            } else {
                std::filesystem::create_symlink("/dev/zero", stored);
            }
            // Opening on another thread lets the wait below tell a finished start from one that is
            // stuck in a read.
            auto opening = std::async(std::launch::async, [&] { return &s.open(); });
            ASSERT_EQ(opening.wait_for(std::chrono::seconds(30)), std::future_status::ready) << c.file;
            Config& cfg = *opening.get();
            const auto aside = movedAside(s.dir, c.file);
            ASSERT_EQ(aside.size(), 1u) << c.file;
            // symlink_status looks at the entry itself, so this shows that the link was renamed,
            // not the device behind it.
            EXPECT_EQ(std::filesystem::symlink_status(aside[0]).type(),
                      fifo ? std::filesystem::file_type::fifo : std::filesystem::file_type::symlink)
                << c.file;
            // A plain exists would follow a link and report a dangling one as gone; asking for the
            // entry's own status rules out any leftover.
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(stored))) << c.file;
            const auto lines = s.log.lines();
            // Both the start of the line and the full new path have to match, and exactly once, so
            // the user is told where the file went without repeats.
            EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                    [&](const std::string& line) {
                                        return line.starts_with(c.error) &&
                                               line.find("not a regular file; moved it to " + aside[0].string()) !=
                                                   std::string::npos;
                                    }),
                      1)
                << c.file;
            EXPECT_EQ(cfg.configData(), defaultConfig(s.dir.path())) << c.file;
            EXPECT_EQ(cfg.getWebsocket(), Json::object()) << c.file;
            EXPECT_EQ(cfg.getMqtt(), Json::object()) << c.file;
        }
    }
    // A link to a regular file is read like the file.
    Store s;
    writeFile(s.dir / "elsewhere.json", R"({"app": {"tcpPort": 9000}})");
    std::filesystem::create_symlink(s.dir / "elsewhere.json", s.dir / "config.json");
    EXPECT_EQ(s.open().get("tcpPort"), 9000);
    EXPECT_TRUE(s.log.lines().empty());
}

TEST(Config, TheSettingsSwitchTheLogCategories) {
    CapturedLog log;
    // Null stands for an absent setting and logs nothing: the first expected line comes from the
    // next call.
    switchLogCategories(nullptr);
    // Bad entries are reported one by one and skipped, so a wrong name or the text "off" doesn't
    // spoil the other entries.
    switchLogCategories(Json{{"Pellora", true}, {"noSuchCategory", false}, {"general", "off"}});
    switchLogCategories(Json::array({"readWrite"}));
    logger().info(LogType{"Pellora"}, "cloud traffic");
    switchLogCategories(Json{{"Pellora", false}});
    logger().info(LogType{"Pellora"}, "hidden");
    // Comparing the whole list, order included, also proves that the line logged after switching
    // its category off is missing.
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "WARNING - The log category noSuchCategory in logCategories is unknown or not true or false; ignored",
                  "WARNING - The log category general in logCategories is unknown or not true or false; ignored",
                  "WARNING - The setting logCategories is not an object of categories; the built-in ones apply",
                  "INFO - cloud traffic"}));
}

TEST(Config, StoredSettingsOfTheWrongKindOrRangeAreRepairedWithAWarning) {
    Store s;
    // Each fault is of a different sort: 70000 exceeds the highest port, 65535, null and "yes"
    // stand where a boolean belongs, and a text stands where a list belongs.
    writeFile(s.dir / "config.json", R"({"app": {"tcpPort": 70000, "echo": null, "autoDownload": {"enabled": "yes",)"
                                     R"( "filters": {"devices": "12345"}}}, "ui": {"darkMode": true}})");
    auto& cfg = s.open();
    EXPECT_EQ(cfg.get("tcpPort"), 8000);
    // The null is replaced while loading, so get returns the built-in true here, whereas a null
    // set in the live document is returned as null.
    EXPECT_EQ(cfg.get("echo"), true);
    EXPECT_EQ(cfg.get("autoDownload")["enabled"], false);
    EXPECT_EQ(cfg.get("autoDownload")["filters"]["devices"], Json::array());
    // Repair goes member by member: the valid setting beside the broken ones survives, and the
    // file is not given up as a whole.
    EXPECT_EQ(cfg.configData()["ui"]["darkMode"], true);
    // The warning names the full dotted path, so a fault deep inside autoDownload can be found in
    // the file.
    for (const char* path :
         {"app.tcpPort", "app.echo", "app.autoDownload.enabled", "app.autoDownload.filters.devices"}) {
        EXPECT_TRUE(s.log.contains(std::string("WARNING - The stored setting ") + path +
                                   " has the wrong kind or is out of range; using the built-in value"))
            << path;
    }
}
