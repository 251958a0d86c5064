#pragma once
// Starts a program that the caller does not wait for: an argument list with
// no shell in between, with only the standard streams inherited, no blocked
// signals and optionally in a new session, in another folder, with another
// environment and under another user. An early end is noticed: a program
// that ends within the settling time with a non-zero status (a refused
// sudo, say) counts as not started.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorral {

struct DetachedStart {
    // The child leads a session of its own (and has no controlling terminal).
    bool newSession = true;
    // How long an early end of the child is waited for; zero: not at all.
    std::chrono::milliseconds settle{0};
    // Working folder; none: the caller's.
    std::optional<std::filesystem::path> folder;
    // "NAME=value" texts; none: the caller's environment.
    std::optional<std::vector<std::string>> environment;
    // Standard input, output and error on /dev/null instead of the caller's.
    bool quiet = false;
    // The user, group and supplementary groups to run as (a root caller only).
    struct Identity {
        unsigned uid = 0;
        unsigned gid = 0;
        std::vector<unsigned> groups;
    };
    std::optional<Identity> identity;
};

// argv[0] without a "/" is looked up on the search path. Throws
// std::runtime_error with the reason ("No such file or directory: '<program>'",
// "exit status 1", ...) when nothing was started. A child that is still
// running is collected when it ends, by a thread of its own ("wait <pid>")
// that the program's end stops and joins.
void startDetached(const std::vector<std::string>& argv, const DetachedStart& how = {});

// The first executable of that name on the search path; empty when none.
std::string findOnPath(const std::string& name);

}  // namespace quorral
