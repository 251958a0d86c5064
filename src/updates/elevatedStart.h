#pragma once
// Starts a program with administrator rights without waiting for it.
// Linux: "sudo -n" in a new session (so sudo never waits for a password),
// else "pkexec"; a process that already runs as root and has neither starts
// it directly. The start counts only when the elevation did not give up within
// a short wait: an elevation that ends at once with a non-zero status (no
// password-less rule, a refused request) is a failure.
#include <chrono>
#include <string>
#include <vector>

namespace quorral {

struct ElevationOptions {
    // How long an early end of the elevation is waited for.
    std::chrono::milliseconds settle{700};
};

// cmd: the program, then its arguments. Throws std::runtime_error with the
// reason when nothing was started ("No method to elevate privileges (need
// pkexec or sudo)", or the elevation's refusal).
void run_as_admin_subprocess(const std::vector<std::string>& cmd, ElevationOptions options = {});

}  // namespace quorral
