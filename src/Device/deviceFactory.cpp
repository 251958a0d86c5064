/*
 * Talks to the device while the factory is being constructed, so that create() can choose between
 * docking station and instrument from the stored type and subtype without asking again.
 */
#include "Device/deviceFactory.h"

#include "Device/typeGetter.h"
#include "logger.h"

#include <stdexcept>
#include <utility>

namespace quorral {

namespace {

ConnectionInterface& linkOf(const std::shared_ptr<ConnectionInterface>& interface) {
    if (!interface) throw std::invalid_argument("the device factory needs a link");
    return *interface;
}

}  // namespace

// The link and environment are passed on as copies: arguments are evaluated in an unspecified
// order, so a move could empty them before _get_type uses the link and the pause.
deviceFactory::deviceFactory(std::shared_ptr<ConnectionInterface> interface, DeviceEnvironment environment)
    : deviceFactory(interface, environment, _get_type(linkOf(interface), environment.pause)) {}

// Members are initialised in declaration order: the subtype query must use this->interface, the
// parameter being moved from by then, and the environment is moved only after its pause was used.
deviceFactory::deviceFactory(std::shared_ptr<ConnectionInterface> interface, DeviceEnvironment environment,
                             std::string type)
    : interface(std::move(interface)),
      type(std::move(type)),
      subtype(_get_subtype(*this->interface, environment.pause)),
      environment_(std::move(environment)) {}

bool deviceFactory::isDock(std::string_view type, std::string_view subtype) {
    return type == "346" && (subtype == "3" || subtype == "4" || subtype == "10" || subtype == "11");
}

deviceFactory::Created deviceFactory::create(const DockCreator& makeDock) const {
    logger().info("Creating device type " + type + " subtype " + subtype);
    if (isDock()) {
        logger().info("Dock detected");
        if (!makeDock) throw std::logic_error("a docking station was found but nothing makes docking stations");
        return {nullptr, makeDock(interface, dockPeriodSeconds)};
    }
    return {std::make_shared<Device>(interface, type, subtype, true, environment_), nullptr};
}

}  // namespace quorral
