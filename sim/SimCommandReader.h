#pragma once
// Puts commands back together from the pieces the host writes (64 bytes at
// a time on libusb): a command ends at its ";", except where the device
// says that raw bytes follow its head.
#include "SimDevice.h"

#include <vector>

namespace quorral::sim {

class SimCommandReader {
public:
    explicit SimCommandReader(const SimDevice& device) : device_(device) {}

    // Takes one written piece; returns the commands it completed, in order.
    // Bytes before a "#" that starts a command are dropped.
    std::vector<SimCommand> feed(std::string_view bytes);
    // The same into `completed`, which is cleared first: a caller that keeps
    // one vector for every piece allocates nothing for it.
    void feed(std::string_view bytes, std::vector<SimCommand>& completed);
    // Drops a partly received command (the device was unplugged).
    void reset();
    // Bytes held back for a command that is not complete yet.
    std::size_t pending() const { return buffer_.size(); }

private:
    const SimDevice& device_;
    Bytes buffer_;
};

}  // namespace quorral::sim
