/*
 * Feeds lists of words to readCommandLine in the shape main() receives them and checks the action,
 * the scenario and the error text that come back. A helper builds the argument array and captures
 * the error stream for the table of accepted and refused forms; a second test looks up the options
 * in the usage text.
 */
#include "commandLine.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using namespace quorral;

namespace {

struct Read {
    CommandLine line;
    std::string err;
};

Read read(std::vector<std::string> words) {
    // The program name goes in before the pointers are taken: a later insert could move the
    // strings and leave argv dangling. The closing null is not counted in argc.
    words.insert(words.begin(), "quorral");
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::ostringstream err;
    // Braces evaluate from left to right, so err.str() is taken after readCommandLine has written
    // to the stream.
    Read out{readCommandLine(static_cast<int>(words.size()), argv.data(), err), err.str()};
    return out;
}

}  // namespace

// The order of the words matters: --version hides a later --bogus, while --bogus before --help is
// a usage error. Of two --simulate options the last one counts.
TEST(CommandLine, OptionsAndTheirForms) {
    using Action = CommandLine::Action;
    const struct {
        std::vector<std::string> words;
        Action action;
        std::optional<std::string> simulate;
        const char* error;  // the first line on the error stream, when any
    } cases[] = {
        {{}, Action::run, std::nullopt, nullptr},
        {{"--simulate", "742:1,568:2"}, Action::run, "742:1,568:2", nullptr},
        {{"--simulate=@scenario.json"}, Action::run, "@scenario.json", nullptr},
        {{"--simulate", "742:1", "--simulate", "568:2"}, Action::run, "568:2", nullptr},
        {{"--help"}, Action::help, std::nullopt, nullptr},
        {{"-h"}, Action::help, std::nullopt, nullptr},
        {{"--simulate", "742:1", "--version"}, Action::version, "742:1", nullptr},
        {{"--version", "--bogus"}, Action::version, std::nullopt, nullptr},
        {{"--bogus", "--help"}, Action::usageError, std::nullopt, "quorral: unknown option --bogus"},
        {{"-x"}, Action::usageError, std::nullopt, "quorral: unknown option -x"},
        {{"--help=yes"}, Action::usageError, std::nullopt, "quorral: unknown option --help=yes"},
        {{"--simulate"}, Action::usageError, std::nullopt, "quorral: the option --simulate needs a value"},
        {{"742:1"}, Action::usageError, std::nullopt, "quorral: unexpected argument 742:1"},
        {{"--simulate", "742:1", "extra"}, Action::usageError, "742:1", "quorral: unexpected argument extra"},
    };
    for (const auto& c : cases) {
        const auto [line, err] = read(c.words);
        const std::string what = c.words.empty() ? "(none)" : c.words[0];
        EXPECT_EQ(line.action, c.action) << what;
        if (c.action != Action::usageError) {
            EXPECT_EQ(line.simulate, c.simulate) << what;
        }
        if (c.error) {
            EXPECT_EQ(err.substr(0, err.find('\n')), c.error) << what;
            EXPECT_NE(err.find(usageText("quorral")), std::string::npos) << what;
        } else {
            // Nothing may reach the error stream without a usage error, not even for --help.
            EXPECT_EQ(err, "") << what;
        }
    }
}

TEST(CommandLine, UsageNamesEveryOption) {
    const std::string usage = usageText("quorral");
    for (const char* option : {"--simulate SCENARIO", "--simulate=SCENARIO", "-h, --help", "--version",
                               "QUORRAL_SIMULATE"})
        EXPECT_NE(usage.find(option), std::string::npos) << option;
}
