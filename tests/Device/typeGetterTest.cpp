/*
 * Checks how an instrument's type and subtype are asked for, retried and finally given up. Each
 * table row scripts a sequence of replies on its own link, runs one identification and compares
 * the code with the number of tries, pauses, clears and error lines. The pause is injected and
 * only recorded, so rows with ten pauses take no real time.
 */
#include "Device/typeGetter.h"

#include "Device/ScriptedLink.h"
#include "testSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

using namespace quorral;
using namespace quorral::test;
using namespace std::chrono_literals;
using ::testing::IsEmpty;

namespace {

// The three counters tell the outcomes of a try apart. A question mark costs a pause, a reply to
// another command costs a pause and a clear, and a failed exchange costs neither but logs an error
// line.
struct IdentificationCase {
    const char* label;
    std::function<std::string(ConnectionInterface&, const Pause&)> identify;
    std::string command;
    std::vector<Packet> replies;
    std::optional<std::string> code;  // no value: the identification fails
    std::size_t tries;
    std::size_t pauses;
    std::size_t clears;
    std::string errorLine = {};  // each failed exchange's line begins so
};

}  // namespace

TEST(Identification, RetriesUpToTenTimesAndPausesOnlyAfterAReplyWithoutACode) {
    // Ten separate failures are scripted because the expected number of error lines is counted
    // from the replies of the row.
    const std::vector<Packet> tenFailures(10, linkFailure("Operation timed out"));
    const std::vector<Packet> tenUnplugged(10, disconnectedFailure());
    // An empty code is a valid answer, so "#1,U;" ends the search at once. After three question
    // marks the fourth try succeeds: 4 tries, 3 pauses. When the type stays unknown, the tenth try
    // is followed by a pause too, hence 10 and 10.
    const std::vector<IdentificationCase> cases = {
        {"type at once", _get_type, "#1,U?;", {"#1,U742;"}, "742", 1, 0, 0},
        {"type after three question marks", _get_type, "#1,U?;", {"#1,U?;", "#1,U?;", "#1,U?;", "#1,U742;"}, "742",
         4, 3, 0},
        {"type never known", _get_type, "#1,U?;", {"#1,U?;"}, std::nullopt, 10, 10, 0},
        {"type after a foreign reply", _get_type, "#1,U?;", {"#1,N12345;", "#1,U742;"}, "742", 2, 1, 1},
        {"empty type", _get_type, "#1,U?;", {"#1,U;"}, "", 1, 0, 0},
        {"type exchange fails", _get_type, "#1,U?;", tenFailures, std::nullopt, 10, 0, 0,
         "error type getter reading single: Operation timed out"},
        {"type of an unplugged instrument", _get_type, "#1,U?;", tenUnplugged, std::nullopt, 10, 0, 0,
         "error type getter "},
        {"type after two failures", _get_type, "#1,U?;",
         {linkFailure("Operation timed out"), linkFailure("Operation timed out"), "#1,U742;"}, "742", 3, 0, 0,
         "error type getter "},
        {"subtype at once", _get_subtype, "#7,US;", {"#7,US,10;"}, "10", 1, 0, 0},
        {"empty subtype", _get_subtype, "#7,US;", {"#7,US;"}, "", 1, 0, 0},
        {"subtype behind another separator", _get_subtype, "#7,US;", {"#7,USx10;"}, "10", 1, 0, 0},
        {"subtype never known", _get_subtype, "#7,US;", {"#7,US,?;"}, std::nullopt, 10, 10, 0},
        {"subtype after a foreign reply", _get_subtype, "#7,US;", {"#7,UN,Hall;", "#7,US,3;"}, "3", 2, 1, 1},
        {"subtype exchange fails", _get_subtype, "#7,US;", tenFailures, std::nullopt, 10, 0, 0,
         "error subtype getter reading single: Operation timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        CapturedLog log;
        ScriptedLink link;
        for (const auto& reply : c.replies) link.reply(c.command, reply);
        std::vector<std::chrono::milliseconds> pauses;
        const Pause pause = [&](std::chrono::milliseconds d) { pauses.push_back(d); };
        if (c.code) {
            EXPECT_EQ(c.identify(link, pause), *c.code);
        } else {
            const std::string failure = c.command == "#1,U?;" ? "Failed to get dev type" : "Failed to get dev subtype";
            // The message is compared as well as the type, so the exception is caught by hand;
            // returning normally has to be reported as a failure explicitly.
            try {
                c.identify(link, pause);
                ADD_FAILURE() << "no failure";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), failure);
            }
        }
        EXPECT_EQ(link.sent(), std::vector<std::string>(c.tries, c.command));
        EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(c.pauses, 1000ms));
        EXPECT_EQ(link.of("clear").size(), c.clears);
        std::size_t errorLines = 0;
        for (const auto& line : log.lines()) {
            if (line.starts_with("ERROR - ")) {
                ++errorLines;
                // With an empty `errorLine` this prefix fits any error, so for such rows it is the
                // count below that catches an unexpected line.
                EXPECT_TRUE(line.starts_with("ERROR - " + c.errorLine)) << line;
            }
        }
        // Two failures followed by "#1,U742;" give 2, so exactly two error lines must have been
        // logged.
        const std::size_t failedExchanges = std::count_if(c.replies.begin(), c.replies.end(), [](const Packet& p) {
            return std::holds_alternative<std::exception_ptr>(p);
        });
        EXPECT_EQ(errorLines, failedExchanges);
        EXPECT_THAT(link.violations, IsEmpty());
    }
}
