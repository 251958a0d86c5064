#pragma once
// The instrument (or docking station) has gone from USB. Carries no text;
// it passes unchanged through the link and the command set and ends that
// instrument's threads.
#include <exception>

namespace quorral {

class Disconnected : public std::exception {
public:
    const char* what() const noexcept override { return ""; }
};

}  // namespace quorral
