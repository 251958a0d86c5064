#pragma once
// Runs a program as a child process (an argument list, no shell) and waits
// for it: text for its standard input (a pipe, so a secret never stands on
// the command line), its standard output and error output captured (each
// bounded), and a time-out after which it is killed.
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorral {

struct ChildResult {
    int exitStatus = -1;  // -1 when it ended by a signal or was killed
    std::string out;
    std::string err;
};

struct ChildOptions {
    // Written to the child's standard input, which is then closed; none:
    // the child reads /dev/null.
    std::optional<std::string> input;
    std::chrono::milliseconds timeout{60000};
    std::size_t maxOutput = 1u << 20;
};

class ChildStartError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// argv[0] is looked up on the search path. Throws ChildStartError when the
// program cannot be started.
ChildResult runChild(const std::vector<std::string>& argv, const ChildOptions& options = {});

}  // namespace quorral
