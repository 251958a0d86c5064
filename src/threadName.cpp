/*
 * Names the calling thread, cutting the name first because pthread_setname_np refuses a longer one
 * outright.
 */
#include "threadName.h"

#include <pthread.h>

#include <string>

namespace quorral {

void nameThisThread(std::string_view name) {
    const std::string cut(name.substr(0, 15));
    ::pthread_setname_np(::pthread_self(), cut.c_str());
}

}  // namespace quorral
