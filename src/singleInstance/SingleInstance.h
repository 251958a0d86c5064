#pragma once
// The single-instance lock: one running copy of the gateway per machine.
//
// The lock is an abstract Unix socket bound to a fixed name. The kernel
// lets one socket at a time hold a name, and it frees the name when the
// holder's process ends in any way (crash and SIGKILL included), so a lock
// can never be left behind. Abstract names live in the network namespace,
// so copies in separate network namespaces do not see each other.
#include "common/fileDescriptor.h"

#include <stdexcept>
#include <string>
#include <string_view>

namespace quorral {

// Another copy holds the lock.
class SingleInstanceException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SingleInstance {
public:
    static constexpr std::string_view defaultName = "quorral-single-instance";

    // Takes the lock. Throws SingleInstanceException when another copy
    // holds it, std::system_error when the socket cannot be made.
    explicit SingleInstance(std::string_view name = defaultName);
    // Releases the lock.
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

private:
    FileDescriptor fd_;
};

}  // namespace quorral
