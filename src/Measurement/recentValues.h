#pragma once
// What an instrument needs of the recent-values store: the input queue for
// its readings, its latest reading, and the marks of its connection.
#include <memory>
#include <string>

namespace quorral {

class Measurement;

class RecentValues {
public:
    virtual ~RecentValues() = default;
    // Puts one reading on the input queue; the store's consumer thread keeps
    // it as the instrument's latest reading and in the history.
    virtual void put(std::shared_ptr<const Measurement> reading) = 0;
    // Makes a reading the latest one of an instrument at once (placeholder
    // at construction, the disconnected record at teardown).
    virtual void setLatest(const std::string& serial, std::shared_ptr<const Measurement> reading) = 0;
    // The instrument is (again) connected: the history gap since its last
    // stored second is filled with empty entries.
    virtual void deviceConnected(const std::string& serial) = 0;
    // Records an empty history entry for a second the instrument missed.
    virtual void putEmpty(const std::string& serial) = 0;
};

// The process-wide store; the store installs itself here when it is made.
RecentValues& recentValues();
void setRecentValues(RecentValues* store);

}  // namespace quorral
