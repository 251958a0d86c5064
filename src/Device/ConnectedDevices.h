#pragma once
// The registry of the members connected at the moment: every instrument,
// attached directly or through a docking station, and the weather station.
// Docking stations themselves are not members.
//
// The process uses one registry, instance(). Every operation sees and
// leaves the member list whole; its lock is never held while a member's
// disconnected() runs, since an instrument's teardown removes it from this
// same registry.
#include "Device/disConnectable.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace quorral {

class ConnectedDevices {
public:
    using Member = std::shared_ptr<disConnectable>;

    // The process-wide registry, made empty on first use.
    static ConnectedDevices& instance();

    // A registry of its own (tests); the service uses instance().
    ConnectedDevices() = default;
    ConnectedDevices(const ConnectedDevices&) = delete;
    ConnectedDevices& operator=(const ConnectedDevices&) = delete;

    // Appends the member; the list may hold the same member twice.
    void add_device(Member device);

    // When an entry equal to `device` (the members' own equality) is
    // present: takes it out (the entry that is `device` itself when there is
    // one, else the first equal entry), then calls disconnected() of
    // `device`. Otherwise nothing happens. The entry taken out stays alive
    // until disconnected() has returned.
    void remove_device(disConnectable& device);
    void remove_device(const Member& device);

    // The members in registry order, as a list of its own: the snapshot to
    // walk. Members leaving or joining during the walk neither change nor
    // spoil it.
    std::vector<Member> get_devices() const;

    // The member at `index`; a negative index counts from the end (-1 is
    // the last member). Throws std::out_of_range outside the list.
    Member at(long long index) const;

    // The number of entries, repeated entries counted.
    std::size_t count() const;

    // Calls disconnected() of every member present when it begins, in
    // registry order, then empties the list. A failing disconnected() ends
    // clear(): the later members are not disconnected and the list is not
    // emptied.
    void clear();

private:
    mutable std::mutex lock_;
    std::vector<Member> devices_;
};

}  // namespace quorral
