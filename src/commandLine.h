#pragma once
// The program's command line. It is read before anything else happens, so
// that asking for the usage or the version, or a mistyped option, opens no
// port, device or log and takes no single-instance lock.
#include <iosfwd>
#include <optional>
#include <string>

namespace quorral {

struct CommandLine {
    enum class Action { run, help, version, usageError };
    Action action = Action::run;
    // The text of --simulate; none without the option.
    std::optional<std::string> simulate;
};

// Reads the arguments (argv[0] is the program). An unknown option, a
// missing value or an argument that is no option is reported on `err` and
// gives usageError; --help (-h) and --version end the reading.
CommandLine readCommandLine(int argc, char** argv, std::ostream& err);

// The usage text, ending with a line feed.
std::string usageText(const std::string& program);

// The name the program was started by, without its folder ("quorral").
std::string programName(int argc, char** argv);

}  // namespace quorral
