#pragma once
// Names the calling thread for `top -H`, stack dumps and the debugger.
#include <pthread.h>

#include <string>

namespace quorral {

// The system keeps at most 15 characters of a name: the rest is cut.
inline void nameThisThread(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

}  // namespace quorral
