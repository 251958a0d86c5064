#pragma once
// The record of what crossed a simulated link, in order and with the
// simulated time: the commands the device received, the replies it sent
// (as the faults left them) and the unplug and re-plug events.
#include "Device/EndPoint.h"
#include "SimClock.h"

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace quorral::sim {

struct SimTrafficEntry {
    enum class Kind { Command, Reply, Unplug, Replug };
    Kind kind = Kind::Command;
    SimTime time{0};
    std::string text;  // the command head, or the whole reply
    Bytes payload;     // the raw bytes after an upload head
};

class SimTraffic {
public:
    void add(SimTrafficEntry entry);
    void clear();
    // The entries so far, in order; the record is empty afterwards.
    std::vector<SimTrafficEntry> take();
    // The same into `out` (emptied first), which gives its room to the
    // record: a record taken again and again allocates once.
    void takeInto(std::vector<SimTrafficEntry>& out);

    std::vector<SimTrafficEntry> entries() const;
    // The command heads, in the order received.
    std::vector<std::string> commands() const;
    // The replies, in the order sent.
    std::vector<Bytes> replies() const;
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::vector<SimTrafficEntry> entries_;
};

}  // namespace quorral::sim
