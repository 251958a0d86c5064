#pragma once
// The process's exit flag: set once an exit has been requested. Loops that
// wait for an instrument without end (asking a silent instrument for its
// serial) give up when it is set, so that the exit is never held up; waits
// that cannot poll (a serial read) register a std::stop_callback on
// exitStopToken(), which runs when the flag is set (at once when it is
// already set).
#include <stop_token>

namespace quorral {

bool exitRequested();
void setExitRequested();
std::stop_token exitStopToken();

}  // namespace quorral
