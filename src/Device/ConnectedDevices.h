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

    // Appends the member, once: a member already in the list is not added
    // again. A member equal to it (the members' own equality: an instrument
    // with the same serial) is an earlier plugging of the same instrument,
    // which is gone however late its removal is reported: it leaves the
    // list as the new one joins and is then torn down (disconnected()), so
    // that every instrument is listed once.
    void add_device(Member device);

    // When `device` itself is in the list: takes it out, then calls its
    // disconnected(). Otherwise nothing happens; in particular another
    // member equal to it (the same instrument plugged in again) stays. The
    // entry taken out stays alive until disconnected() has returned.
    void remove_device(disConnectable& device);
    void remove_device(const Member& device);

    // The members in registry order, as a list of its own: the snapshot to
    // walk. Members leaving or joining during the walk neither change nor
    // spoil it.
    std::vector<Member> get_devices() const;

    // The member at `index`; a negative index counts from the end (-1 is
    // the last member). Throws std::out_of_range outside the list.
    Member at(long long index) const;

    // The number of members.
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
