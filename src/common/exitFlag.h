#pragma once
// The process's exit flag: set once an exit has been requested. Loops that
// wait for an instrument without end (asking a silent instrument for its
// serial) give up when it is set, so that the exit is never held up; waits
// that cannot poll (a serial read) register a std::stop_callback on
// exitStopToken(), which runs when the flag is set (at once when it is
// already set). Transfers that poll an abort flag of their own (the update
// server's requests) take exitFlagAtomic().
#include <atomic>
#include <stop_token>

namespace quorral {

bool exitRequested();
void setExitRequested();
std::stop_token exitStopToken();
// The same flag as an atomic truth value.
const std::atomic<bool>& exitFlagAtomic();

}  // namespace quorral
