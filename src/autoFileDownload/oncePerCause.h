#pragma once
// Error lines of a loop that meets the same failure pass after pass (a full
// disk, a locked catalogue, an instrument that does not answer): each cause
// is logged once, until the loop has a pass without failures.
#include <cstddef>
#include <set>
#include <string>

namespace quorral {

class OncePerCause {
public:
    // Most causes remembered; beyond them every line is logged.
    static constexpr std::size_t maxCauses = 64;

    // Logs `line` at error level unless `cause` was logged since clear().
    void report(const std::string& cause, const std::string& line);
    // A pass without failures: every cause is logged again when it comes back.
    void clear() { seen_.clear(); }

private:
    std::set<std::string> seen_;
};

}  // namespace quorral
