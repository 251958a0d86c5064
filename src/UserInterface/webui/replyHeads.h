#pragma once
// The heads of a reply that is the same every time it is given (a kept
// file's): each is serialized once per framing, that is per HTTP version and
// whether the connection stays open, the first time the reply goes out that
// way, and written as it is from then on. Thread-safe: replies on every loop
// and serving thread share one.
#include <array>
#include <mutex>
#include <string>

namespace quorral {

class ReplyHeads {
public:
    // The head for HTTP `version` (10 or 11) with or without keep-alive:
    // made by `make` (a function giving the head's bytes) the first time it
    // is asked for; none for another version.
    template <class Make>
    const std::string* head(unsigned version, bool keepAlive, Make&& make) {
        if (version != 10 && version != 11) return nullptr;
        Slot& slot = slots_[(version == 11 ? 2 : 0) + (keepAlive ? 1 : 0)];
        std::call_once(slot.made, [&] { slot.bytes = make(); });
        return &slot.bytes;
    }

private:
    struct Slot {
        std::once_flag made;
        std::string bytes;
    };
    std::array<Slot, 4> slots_;
};

}  // namespace quorral
