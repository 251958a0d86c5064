/*
 * Turns the program's arguments into a CommandLine and builds the usage text. Parsing prints
 * nothing for help or version, it only reports them as an action; a usage error is written to the
 * given stream together with the usage text. The scan goes through getopt_long and its global
 * variables, so two threads must not parse at once.
 */
#include "commandLine.h"

#include <getopt.h>

#include <filesystem>
#include <ostream>
#include <vector>

namespace quorral {

std::string usageText(const std::string& program) {
    return "Usage: " + program +
           " [--simulate SCENARIO]\n"
           "       " +
           program +
           " --help | --version\n"
           "\n"
           "Runs the Quorral gateway in the foreground until SIGINT or SIGTERM.\n"
           "\n"
           "Options:\n"
           "  --simulate SCENARIO, --simulate=SCENARIO\n"
           "                 simulated instruments instead of USB: \"TYPE[/SUBTYPE]:SERIAL,...\"\n"
           "                 (with \"meteo:SERIAL\" a weather station on a pseudo-terminal),\n"
           "                 or \"@FILE\" for a scenario file. Without the option the\n"
           "                 environment variable QUORRAL_SIMULATE is read the same way.\n"
           "  -h, --help     prints this text and exits\n"
           "  --version      prints the version and exits\n";
}

std::string programName(int argc, char** argv) {
    // A missing argv[0], or a path ending in a slash, leaves an empty name and gets the default.
    const std::string name = argc > 0 && argv[0] ? std::filesystem::path(argv[0]).filename().string() : "";
    return name.empty() ? "quorral" : name;
}

CommandLine readCommandLine(int argc, char** argv, std::ostream& err) {
    // Values from 1000 up can't collide with the characters getopt returns, such as 'h', ':' or
    // '?'.
    enum : int { simulateOption = 1000, versionOption };
    static const option options[] = {
        {"simulate", required_argument, nullptr, simulateOption},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, versionOption},
        {nullptr, 0, nullptr, 0},
    };
    const std::string program = programName(argc, argv);
    // Works on a copy of the pointers, so that argv stays as it was.
    std::vector<char*> args(argv, argv + argc);
    args.push_back(nullptr);
    CommandLine line;
    const auto refuse = [&](const std::string& why) {
        err << program << ": " << why << "\n" << usageText(program);
        line.action = CommandLine::Action::usageError;
        return line;
    };
    // Reports through `err` rather than on its own; '+' stops at the first
    // argument that is no option, ':' tells a missing value apart.
    opterr = 0;
    // Zero makes glibc start a fresh scan, so the function can be called again.
    optind = 0;
    for (;;) {
        // Taken before the call, which moves optind on: for a lone "--simulate" index is 1 while
        // optind becomes 2, and the message still names args[1].
        const int index = optind ? optind : 1;
        const int got = getopt_long(argc, args.data(), "+:h", options, nullptr);
        if (got == -1) break;
        const std::string given = index < argc ? args[static_cast<std::size_t>(index)] : "";
        switch (got) {
            case simulateOption:
                line.simulate = optarg;
                break;
            case 'h':
                line.action = CommandLine::Action::help;
                // Returns at once, so "--help --bogus" is help, while "--bogus --help" is a usage
                // error.
                return line;
            case versionOption:
                line.action = CommandLine::Action::version;
                return line;
            case ':':
                return refuse("the option " + given + " needs a value");
            // A value given to an option that takes none, as in "--help=1", also ends here.
            default:
                return refuse("unknown option " + given);
        }
    }
    // Whatever follows a "--" is refused here too.
    if (optind < argc) return refuse(std::string("unexpected argument ") + args[static_cast<std::size_t>(optind)]);
    return line;
}

}  // namespace quorral
