#pragma once
// Turns a newly opened USB link of the instruments' vendor into an object:
// identifies the device (type, then subtype) and makes a docking station or
// an instrument on that same link, not yet started.
#include "Device/ConnectionInterface.h"
#include "Device/Device.h"
#include "Device/disConnectable.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quorral {

class deviceFactory {
public:
    // The slot-listing period of a docking station, in seconds.
    static constexpr int dockPeriodSeconds = 4;

    // Makes a docking station on a link with its slot-listing period. The
    // devices manager supplies it.
    using DockCreator = std::function<std::shared_ptr<disConnectable>(std::shared_ptr<ConnectionInterface> link,
                                                                      int periodSeconds)>;

    // What create() made: exactly one of the two is set.
    struct Created {
        std::shared_ptr<Device> device;
        std::shared_ptr<disConnectable> dock;
    };

    // Identifies the device at once: _get_type, then _get_subtype (not
    // asked when the type failed). Their failures ("Failed to get dev type",
    // "Failed to get dev subtype") leave the constructor. The environment
    // (its pause also serves identification) goes to the instrument.
    explicit deviceFactory(std::shared_ptr<ConnectionInterface> interface, DeviceEnvironment environment = {});

    // A docking station: type "346" with subtype "3", "4", "10" or "11",
    // compared as exact texts.
    static bool isDock(std::string_view type, std::string_view subtype);
    bool isDock() const { return isDock(type, subtype); }

    // Logs "Creating device type <type> subtype <subtype>". A docking
    // station: logs "Dock detected" and returns makeDock(link, 4). Otherwise
    // an instrument with the type, the subtype and the link, allowed a cloud
    // link. Failures of either constructor pass on; a docking station
    // without a creator throws std::logic_error.
    Created create(const DockCreator& makeDock = {}) const;

    const std::shared_ptr<ConnectionInterface> interface;
    const std::string type;
    const std::string subtype;

private:
    deviceFactory(std::shared_ptr<ConnectionInterface> interface, DeviceEnvironment environment, std::string type);

    DeviceEnvironment environment_;
};

}  // namespace quorral
