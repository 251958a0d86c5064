/*
 * Copies at most 15 characters into a NUL-terminated string, because pthread_setname_np refuses
 * longer names.
 */
#include "common/threadName.h"

#include <pthread.h>

#include <string>

namespace quorral {

void nameThisThread(std::string_view name) {
    constexpr std::size_t maxLength = 15;
    const std::string cut(name.substr(0, maxLength));
    pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace quorral
