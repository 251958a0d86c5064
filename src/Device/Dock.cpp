/*
 * Keeps the list of docked instruments in step with a docking station's slots. A thread repeats
 * one pass per period: ask for the docked serials, create instruments for new ones, then drop
 * those no longer listed. Ordinary failures are logged and the next pass tries again, while a
 * vanished station stops the loop. The list has its own mutex, which is not held while handlers
 * run; set the handlers before starting the thread, as nothing guards them.
 */
#include "Device/Dock.h"

#include "Device/Disconnected.h"
#include "Device/serialWait.h"
#include "Device/typeGetter.h"
#include "logger.h"
#include "common/threadName.h"
#include "common/stoppableSleep.h"
#include "common/textLines.h"

#include <algorithm>
#include <chrono>

namespace quorral {

std::optional<std::vector<std::string>> dockedSerials(std::string_view answer) {
    // No value and an empty list mean different things to checkOnce: the first leaves the docked
    // instruments alone, the second removes all of them.
    if (!answer.starts_with("#7,UL")) return std::nullopt;
    std::vector<std::string> serials;
    if (answer.size() < 7) return serials;
    // Drops the six leading characters and the last one: "#7,UL,12345,0,67890;" leaves
    // "12345,0,67890", which gives two serials because "0" is skipped.
    for (const auto field : splitFields(answer.substr(6, answer.size() - 7))) {
        if (field != "0") serials.emplace_back(field);
    }
    return serials;
}

namespace {

std::string askSerial(ConnectionInterface& link) {
    try {
        const std::string answer = link.read_singleStr("#1,N?;");
        // Cuts four characters in front and one at the end, so a text like "#1,N12345;" gives
        // "12345". Shorter answers are returned as they are.
        if (answer.size() >= 6) return answer.substr(4, answer.size() - 5);
        return answer;
    } catch (const Disconnected&) {
        // Has to be caught ahead of std::exception, its base class; otherwise a vanished station
        // would pass as one with serial "-1".
        throw;
    } catch (const std::exception& e) {
        logger().error("getting dock serial", e.what());
    } catch (...) {
        logger().error("getting dock serial");
    }
    return "-1";
}

// A wait that ends early once `stop` is requested.
Pause stoppablePause(std::stop_token stop) {
    // The token keeps the stop state alive by itself, so the pause stays usable in a link that
    // outlives the station.
    return [stop = std::move(stop)](std::chrono::milliseconds duration) { sleepUnlessStopped(stop, duration); };
}

}  // namespace

// Members are initialised in declaration order, so serial_ is ready when the logging link takes
// it. The serial question itself goes over the unwrapped link.
Dock::Dock(std::shared_ptr<ConnectionInterface> inter, int period, DockEnvironment environment)
    : serial_(askSerial(*inter)),
      inter_(std::make_shared<LoggingConnection>(inter, serial_, "Dock")),
      period_(period),
      environment_(std::move(environment)) {
    if (!environment_.link.pause) environment_.link.pause = stoppablePause(stopping_.get_token());
    if (!environment_.device.pause) environment_.device.pause = stoppablePause(stopping_.get_token());
}

Dock::~Dock() { stopAndJoin(); }

ConnectedDevices& Dock::registry() const {
    return environment_.device.registry ? *environment_.device.registry : ConnectedDevices::instance();
}

std::vector<std::shared_ptr<Device>> Dock::dockedDevices() const {
    std::lock_guard guard(devicesMutex_);
    return dockedDevices_;
}

void Dock::startPeriodicDock() {
    std::lock_guard guard(threadMutex_);
    if (t_.joinable()) throw std::logic_error("the docking station was started before");
    t_ = std::jthread([this] {
        nameThisThread("dock " + serial_);
        _periodicDockCheck();
    });
}

void Dock::stopAndJoin() {
    // Set before shutdown_: if the pause ended first, the loop could find this event still clear
    // and begin another pass.
    stopDockEvent_.set();
    stopping_.request_stop();
    shutdown_.set();
    std::lock_guard guard(threadMutex_);
    if (t_.joinable()) t_.join();
}

// Does not join, because checkOnce calls it on the slot-check thread itself. It also leaves
// shutdown_ alone, so the pause after the pass runs its full length.
void Dock::disconnected() {
    stopDockEvent_.set();
    stopping_.request_stop();
    for (const auto& device : dockedDevices()) device->disconnected();
    logger().info(LogType{"connection"}, "Dock disconnected");
}

void Dock::_periodicDockCheck() {
    while (!stopDockEvent_.isSet()) {
        checkOnce();
        shutdown_.waitFor(std::chrono::seconds(period_));
    }
    logger().warning("periodic dock check stopped");
}

void Dock::checkOnce() {
    try {
        const Bytes answer = inter_->read_single("#@0,7,UL;");
        if (const auto serials = dockedSerials(answer)) {
            checkForNew(*serials);
            checkForRemove(*serials);
        } else {
            // An answer of another kind changes nothing in the docked list.
            inter_->clear_queue();
        }
    } catch (const Disconnected&) {
        disconnected();
    } catch (const std::exception& e) {
        logger().error("Dock periodic", e.what());
    }
}

void Dock::checkForNew(const std::vector<std::string>& serials) {
    for (const auto& serial : serials) {
        if (stopDockEvent_.isSet()) return;
        // Read anew for each serial, since the handler call for the previous one may have changed
        // the registry. Looking here and not in dockedDevices_ also skips instruments registered
        // by another route.
        const auto members = registry().get_devices();
        if (std::any_of(members.begin(), members.end(),
                        [&](const auto& member) { return member->equalsSerial(std::string_view(serial)); })) {
            continue;
        }
        logger().info("new docked serial");
        auto link = std::make_shared<dockedConnection>(inter_, serial, environment_.link);
        // Failures are caught per serial, Disconnected included, so one instrument pulled out
        // during identification does not keep the remaining serials from being tried.
        try {
            // A docked instrument that does not give its serial is given up
            // after a while and tried again at a later pass.
            const SerialWait wait;
            const std::string type = _get_type(*link, environment_.device.pause);
            const std::string subtype = _get_subtype(*link, environment_.device.pause);
            logger().info(LogType{"connection"}, "Docked device type " + type + " subtype " + subtype);
            auto device = std::make_shared<Device>(link, type, subtype, true, environment_.device);
            // Runs before the instrument is listed; if the handler throws, the instrument never
            // enters dockedDevices_.
            if (newDevicehandler) newDevicehandler(device);
            std::lock_guard guard(devicesMutex_);
            dockedDevices_.push_back(std::move(device));
        } catch (const std::exception& e) {
            logger().error("Creating docked device with serial " + serial + " failed", e.what());
        } catch (...) {
            logger().error("Creating docked device with serial " + serial + " failed");
        }
    }
}

void Dock::checkForRemove(const std::vector<std::string>& serials) {
    logger().info("dock checking for remove");
    // Iterates over a copy, which makes the erase below harmless to the loop.
    for (const auto& device : dockedDevices()) {
        logger().info("dock checking for remove", device->serial());
        const bool missing = std::none_of(serials.begin(), serials.end(),
                                          [&](const std::string& serial) { return device->equalsSerial(serial); });
        logger().info(Json(serials), missing);
        if (!missing) continue;
        logger().info(LogType{"connection"}, "Docked device remove", device->serial());
        // If this handler throws, the pass ends with the instrument still listed, and the next
        // pass that finds it missing calls the handler again.
        if (removedDeviceHandler) removedDeviceHandler(device);
        std::lock_guard guard(devicesMutex_);
        std::erase(dockedDevices_, device);
    }
}

}  // namespace quorral
