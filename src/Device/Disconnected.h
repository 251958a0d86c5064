#pragma once
// The instrument (or docking station) has gone from USB. Carries no text;
// it passes unchanged through the link and the command set and ends that
// instrument's threads.
#include <exception>
#include <string>

namespace quorral {

class Disconnected : public std::exception {
public:
    const char* what() const noexcept override { return ""; }
};

// The cause of a failure for a log line: the error's text, and for
// Disconnected (which has none) that the device went away.
inline std::string failureText(const std::exception& error) {
    if (dynamic_cast<const Disconnected*>(&error)) return "the device went away";
    return error.what();
}

}  // namespace quorral
