#include "Device/ConnectedDevices.h"

#include "logger.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace quorral {

ConnectedDevices& ConnectedDevices::instance() {
    static ConnectedDevices registry;
    return registry;
}

void ConnectedDevices::add_device(Member device) {
    if (!device) throw std::invalid_argument("no member to add");
    std::vector<Member> replaced;
    {
        std::lock_guard guard(lock_);
        if (std::find(devices_.begin(), devices_.end(), device) != devices_.end()) return;
        for (auto it = devices_.begin(); it != devices_.end();) {
            if ((*it)->sameMember(*device)) {
                replaced.push_back(std::move(*it));
                it = devices_.erase(it);
            } else {
                ++it;
            }
        }
        devices_.push_back(std::move(device));
    }
    // Outside the lock: a teardown leaves this registry itself.
    for (const auto& earlier : replaced) {
        try {
            earlier->disconnected();
        } catch (const std::exception& e) {
            logger().error("Disconnecting a member replaced in the registry failed:", e.what());
        }
    }
}

void ConnectedDevices::remove_device(disConnectable& device) {
    Member removed;
    {
        std::lock_guard guard(lock_);
        // Only the entry that is `device` itself: an instrument plugged in
        // again is a new object with the same serial, and the old one's
        // teardown must not take the new one's entry.
        const auto found = std::find_if(devices_.begin(), devices_.end(),
                                        [&](const Member& entry) { return entry.get() == &device; });
        if (found == devices_.end()) return;
        removed = std::move(*found);
        devices_.erase(found);
    }
    device.disconnected();
}

void ConnectedDevices::remove_device(const Member& device) {
    if (device) remove_device(*device);
}

std::vector<ConnectedDevices::Member> ConnectedDevices::get_devices() const {
    std::lock_guard guard(lock_);
    return devices_;
}

ConnectedDevices::Member ConnectedDevices::at(long long index) const {
    std::lock_guard guard(lock_);
    const auto size = static_cast<long long>(devices_.size());
    const long long position = index < 0 ? index + size : index;
    if (position < 0 || position >= size) throw std::out_of_range("");
    return devices_[static_cast<std::size_t>(position)];
}

std::size_t ConnectedDevices::count() const {
    std::lock_guard guard(lock_);
    return devices_.size();
}

void ConnectedDevices::clear() {
    const auto members = get_devices();
    for (const auto& member : members) member->disconnected();
    std::lock_guard guard(lock_);
    // Only the members of the walk leave here; a member added meanwhile stays.
    std::erase_if(devices_, [&](const Member& entry) {
        return std::find(members.begin(), members.end(), entry) != members.end();
    });
}

}  // namespace quorral
