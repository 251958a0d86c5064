#pragma once
// The process's exit flag: set once an exit has been requested. Loops that
// wait for an instrument without end (asking a silent instrument for its
// serial) give up when it is set, so that the exit is never held up.
namespace quorral {

bool exitRequested();
void setExitRequested();

}  // namespace quorral
