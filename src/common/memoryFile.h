#pragma once
// A copy of some bytes in an anonymous file in memory, with a file name by
// which a library that takes only names (the MQTT client's TLS files) opens
// it: the library then reads the bytes the gateway read and checked, never
// the stored file itself. The file goes with the object.
#include "common/fileDescriptor.h"

#include <string>
#include <string_view>

namespace quorral {

class MemoryFile {
public:
    // Throws std::system_error when no such file can be made.
    MemoryFile(const char* name, std::string_view bytes);

    // "/proc/self/fd/<n>".
    const std::string& path() const { return path_; }

private:
    FileDescriptor fd_;
    std::string path_;
};

}  // namespace quorral
