/*
 * Checks the logger through the files it writes: which level goes to which file, how arguments
 * become text, and when lines are flushed or files rotated. Each test logs into its own temporary
 * folder and reads the files back, with the time stamp stripped. Info lines are buffered, so a
 * test must end the logger's life, call flush or log a warning before it reads; that is why many
 * loggers live in an inner block.
 */
#include "logger.h"

#include "testSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

using namespace quorral;
using quorral::test::readFile;
using quorral::test::readLines;
using quorral::test::TempDir;

namespace {
// "Pellora" starts switched off, so tests can show both a hidden category and the effect of
// turning it on.
const std::map<std::string, bool, std::less<>> categories{{"readWrite", true}, {"Pellora", false},
                                                          {"general", true}};

// Cuts the stamp off and gives "LEVEL|message", since the time cannot be predicted. A line of
// another form comes back marked as malformed, so the comparison fails and shows it.
std::string messageOf(const std::string& line) {
    static const std::regex form(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - (INFO|WARNING|ERROR) - (.*)$)");
    std::smatch m;
    if (!std::regex_match(line, m, form)) return "<malformed: " + line + ">";
    return m[1].str() + "|" + m[2].str();
}

std::vector<std::string> messages(const std::filesystem::path& file) {
    std::vector<std::string> out;
    for (const auto& line : readLines(file)) out.push_back(messageOf(line));
    return out;
}
}  // namespace

TEST(Logger, WritesEachLevelToItsFilesWithJoinedArgumentsAndCategories) {
    TempDir dir;
    {
        LoggerClass log(dir.path() / "data", categories);
        EXPECT_TRUE(std::filesystem::exists(dir / "data/logs/debug.log"));
        EXPECT_TRUE(std::filesystem::exists(dir / "data/logs/warning.log"));
        // Unlike the other two files, the error file is not made at the start; it appears with the
        // first error.
        EXPECT_FALSE(std::filesystem::exists(dir / "data/logs/error.log"));

        // Arguments are joined by one blank and written in Python's style: 2.0 keeps its decimal,
        // true becomes True, and non-ASCII letters inside JSON are escaped.
        log.info("a", 5, "b", 2.0, true, Json{{"k", "ü"}});
        log.info();
        log.info(LogType{"Pellora"}, "hidden");
        // A category missing from the table counts as switched on.
        log.info(LogType{"noSuchCategory"}, "shown");
        log.info("{} %s not a template");
        log.warning("careful");
        log.error("broken", std::runtime_error("why"));
        log.addMessage("Quorral is ready!");
    }
    EXPECT_EQ(messages(dir / "data/logs/debug.log"),
              (std::vector<std::string>{"INFO|a 5 b 2.0 True {\"k\": \"\\u00fc\"}", "INFO|", "INFO|shown",
                                        "INFO|{} %s not a template", "WARNING|careful", "ERROR|broken why",
                                        "INFO|Quorral is ready!"}));
    EXPECT_EQ(messages(dir / "data/logs/warning.log"), (std::vector<std::string>{"WARNING|careful", "ERROR|broken why"}));
    EXPECT_EQ(messages(dir / "data/logs/error.log"), (std::vector<std::string>{"ERROR|broken why"}));
}

TEST(Logger, EveryEntryIsOneLineWhateverItCarries) {
    TempDir dir;
    {
        LoggerClass log(dir.path(), categories);
        // Control characters come out as visible escapes, so the carriage return and line feed
        // cannot start a second entry. The length is given for the zero byte because a plain
        // literal would end before it.
        log.info("#1,N?;\r\n2099-01-01 00:00:00,000 - ERROR - FORGED\x1b[2J", std::string("\0", 1));
        // A JSON string is written without quotes and its line feed is escaped too. The byte 0xff
        // is not valid UTF-8 and becomes \xff, while the valid sequence in the next call passes
        // unchanged.
        log.error("reply", Json("a\nb"), "\xff");
        log.info("\xe2\x9c\x85 kept");
    }
    EXPECT_EQ(messages(dir / "logs/debug.log"),
              (std::vector<std::string>{"INFO|#1,N?;\\r\\n2099-01-01 00:00:00,000 - ERROR - FORGED\\x1b[2J \\x00",
                                        "ERROR|reply a\\nb \\xff", "INFO|\xe2\x9c\x85 kept"}));
    EXPECT_EQ(messages(dir / "logs/error.log"), std::vector<std::string>{"ERROR|reply a\\nb \\xff"});
}

TEST(Logger, CategoriesOfTheTableCanBeSwitched) {
    TempDir dir;
    {
        LoggerClass log(dir.path(), categories);
        EXPECT_TRUE(log.switchCategory("readWrite", false));
        EXPECT_TRUE(log.switchCategory("Pellora", true));
        // The result tells whether the table knows the name. A refused switch adds nothing, so
        // this category is still shown below.
        EXPECT_FALSE(log.switchCategory("noSuchCategory", false));
        log.info(LogType{"readWrite"}, "traffic");
        log.info(LogType{"Pellora"}, "cloud");
        log.info(LogType{"noSuchCategory"}, "other");
    }
    EXPECT_EQ(messages(dir / "logs/debug.log"), (std::vector<std::string>{"INFO|cloud", "INFO|other"}));
}

// Both loggers are temporaries that end with their statement, so the first has written its line
// before the second opens the same file.
TEST(Logger, ContinuesTheFilesOfAnEarlierRun) {
    TempDir dir;
    { LoggerClass(dir.path(), categories).info("first run"); }
    { LoggerClass(dir.path(), categories).info("second run"); }
    EXPECT_EQ(messages(dir / "logs/debug.log"), (std::vector<std::string>{"INFO|first run", "INFO|second run"}));
}

TEST(Logger, RotatesAtTheSizeLimitKeepingTheBackups) {
    TempDir dir;
    const auto logs = dir / "logs";
    std::filesystem::create_directories(logs);
    quorral::test::writeFile(logs / "debug.log.2", "oldest\n");
    quorral::test::writeFile(logs / "debug.log.1", "older\n");
    quorral::test::writeFile(logs / "warning.log.1", "old warning\n");
    // A line is 26 bytes of stamp and level plus the message and a line feed.
    LoggerClass log(dir.path(), categories, 100);
    const std::string big(200, 'x');
    log.warning(big);      // an empty file takes one oversized entry whole
    // The first line takes 237 bytes, far over the limit of 100. Rotation then moves debug.log to
    // .1 and .1 to .2, and the former .2 is dropped, so "oldest" is gone and no .3 appears.
    log.warning("next");   // and rotates before the next one
    EXPECT_EQ(messages(logs / "debug.log"), std::vector<std::string>{"WARNING|next"});
    EXPECT_EQ(messages(logs / "debug.log.1"), std::vector<std::string>{"WARNING|" + big});
    EXPECT_EQ(readFile(logs / "debug.log.2"), "older\n");
    EXPECT_EQ(messages(logs / "warning.log.1"), std::vector<std::string>{"WARNING|" + big});
    EXPECT_FALSE(std::filesystem::exists(logs / "debug.log.3"));

}

TEST(Logger, RotatesWhenSizePlusTheNextLineReachesTheLimit) {
    // A WARNING line is 37 bytes plus its message, an INFO line 34.
    for (const auto& [length, rotates] : {std::pair{24, false}, std::pair{25, true}}) {
        TempDir dir;
        LoggerClass log(dir.path(), categories, 100);
        log.warning("next");                           // 41 bytes
        log.info(std::string(length, 'y'));            // 41 + 34 + length
        // The info line would otherwise still be in the buffer when the file is counted.
        log.flush();
        // After a rotation the current file holds just the info line; the warning has moved to the
        // backup.
        EXPECT_EQ(readLines(dir / "logs/debug.log").size(), rotates ? 1u : 2u) << length;
        EXPECT_EQ(std::filesystem::exists(dir / "logs/debug.log.1"), rotates) << length;
    }
}

TEST(Logger, AWarningFlushesTheBufferedLinesAtOnceAndInfoFollowsWithinTheInterval) {
    TempDir dir;
    LoggerClass log(dir.path(), categories);
    log.info("buffered");
    log.warning("careful");
    // Nothing has asked for a flush, so the warning itself must have written the buffered line,
    // and in the order of the calls.
    EXPECT_EQ(messages(dir / "logs/debug.log"), (std::vector<std::string>{"INFO|buffered", "WARNING|careful"}));

    log.info("later");
    // The periodic flush writes it without any help; the bound is generous
    // because the suite runs loaded.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polling ends as soon as the third line is there. If the time runs out first, the last line
    // is still the warning and the check below fails.
    while (readLines(dir / "logs/debug.log").size() < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(LoggerClass::flushInterval / 5);
    }
    EXPECT_EQ(messages(dir / "logs/debug.log").back(), "INFO|later");
}

TEST(Logger, StopsWhenTheLogsFolderCannotBeMade) {
    TempDir dir;
    // A plain file under the folder's name keeps the folder from being created, and the
    // constructor must pass that failure on.
    quorral::test::writeFile(dir / "logs", "a plain file");
    EXPECT_ANY_THROW(LoggerClass(dir.path(), categories));
}
