// Process entry: brings up the application services in their fixed order,
// then runs until an exit is requested (Ctrl-C or SIGTERM).
//
// Options:
//   --simulate SPEC   simulated instruments instead of USB: "TYPE[/SUBTYPE]:SERIAL,..."
//                     or "@FILE" for a scenario file (README, "Simulated instruments").
//                     Without the option the environment variable QUORRAL_SIMULATE
//                     is read the same way.
#include "Device/Device.h"
#include "Device/DeviceCommunication.h"
#include "Device/DeviceInfo.h"
#include "Device/DevicePoller.h"
#include "Device/libusbBackend.h"
#include "FinishProgramManager.h"
#include "PrintingNotifier.h"
#include "config.h"
#include "constants.h"
#include "helpers.h"
#include "legacyHandler.h"
#include "loadBuildParams.h"
#include "logger.h"
#include "Measurement/measurement.h"
#include "Measurement/recentValues.h"
#include "SimControl.h"
#include "SimScenario.h"
#include "SimUsbBackend.h"

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <string_view>

using namespace quorral;

namespace {

// Blocks the stop signals in this thread and every thread started after it,
// so that they are taken only by sigwait on the main thread.
sigset_t blockStopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

// The text of --simulate, or of QUORRAL_SIMULATE without the option.
// Throws std::invalid_argument for the option without a value.
std::optional<std::string> simulationOption(int argc, char** argv) {
    constexpr std::string_view name = "--simulate";
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == name) {
            if (i + 1 >= argc) throw std::invalid_argument("--simulate needs a scenario");
            return std::string(argv[i + 1]);
        }
        if (arg.starts_with("--simulate=")) return std::string(arg.substr(name.size() + 1));
    }
    if (const char* text = std::getenv("QUORRAL_SIMULATE"); text && *text) return std::string(text);
    return std::nullopt;
}

sim::SimScenarioDescription loadScenario(const std::string& spec) {
    if (spec.starts_with("@")) return sim::readScenarioFile(spec.substr(1));
    return sim::parseScenario(spec);
}

// TEMPORARY, until the recent-values store is part of the service: keeps
// each instrument's latest reading in memory and nothing else (no history,
// no database, no thread), so that instruments can run.
class InterimRecentValues : public RecentValues {
public:
    void put(std::shared_ptr<const Measurement> reading) override {
        const std::string serial = reading->context.deviceInfo->serial;
        std::lock_guard guard(mutex_);
        latest_[serial] = std::move(reading);
    }
    void setLatest(const std::string& serial, std::shared_ptr<const Measurement> reading) override {
        std::lock_guard guard(mutex_);
        latest_[serial] = std::move(reading);
    }
    void deviceConnected(const std::string&) override {}
    void putEmpty(const std::string&) override {}

private:
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<const Measurement>> latest_;
};

// The end of the instruments: every registry member is disconnected (a
// failing member is logged and the walk goes on), then the pollers are
// joined.
void disconnectAll(DeviceCommunication& manager) {
    const auto members = manager.connectedDevices().get_devices();
    for (const auto& member : members) {
        try {
            member->disconnected();
        } catch (const std::exception& e) {
            logger().error("Disconnecting at exit failed:", e.what());
        }
    }
    for (const auto& member : members) {
        if (const auto device = std::dynamic_pointer_cast<Device>(member)) device->stopAndJoin();
    }
    joinRetiredPollers();
}

}  // namespace

int main(int argc, char** argv) {
    const sigset_t stopSignals = blockStopSignals();
    setLaunchPath(argv[0]);
    std::optional<sim::SimScenarioDescription> simulation;
    try {
        if (const auto spec = simulationOption(argc, argv)) simulation = loadScenario(*spec);
    } catch (const std::exception& e) {
        std::cerr << "--simulate: " << e.what() << std::endl;
        return 2;
    }
    try {
        buildParams();
        constants();
        logger();
        // The instruments' display names: required, so a missing or broken
        // table stops the start here.
        deviceTypeMap();
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
    config();
    finishProgramManager();
    fixServiceUnit(constants().GX580Serial);

    PrintNotifier printer;
    NotifierList notifiers({&printer, &logger()});
    notifiers.addMessage("Quorral is starting...");
    notifiers.addMessage("Quorral version: " + constants().quorralVersion);
    // The API port: the configured one when free, else the next free one.
    const int tcpPort = get_available_port(config().get("tcpPort").get<int>());
    logger().info("API port", tcpPort);

    InterimRecentValues interimStore;  // TEMPORARY, see above
    setRecentValues(&interimStore);

    // USB: the simulator's devices with --simulate, else libusb.
    std::unique_ptr<sim::SimControl> simControl;
    DevicesManagerEnvironment devicesEnvironment;
    try {
        if (simulation) {
            auto scenario =
                std::make_shared<sim::SimScenario>(*simulation, sim::SimScenario::clockFor(*simulation, false));
            simControl = std::make_unique<sim::SimControl>(scenario, constants().basePath / "simulator");
            devicesEnvironment.backend = std::make_shared<sim::SimUsbBackend>(scenario);
            logger().info("Simulated USB devices:", static_cast<int>(scenario->devices().size()));
        } else {
            devicesEnvironment.backend = std::make_shared<LibusbBackend>();
        }
    } catch (const std::exception& e) {
        logger().error("USB cannot be reached:", e.what());
        std::cerr << "USB cannot be reached: " << e.what() << std::endl;
        setRecentValues(nullptr);
        return 1;
    }
    auto manager = std::make_unique<DeviceCommunication>(std::move(devicesEnvironment));
    setDevicesManager(manager.get());

    int signal = 0;
    sigwait(&stopSignals, &signal);
    finishProgramManager().request_exit();
    logger().warning("Exiting Quorral");

    // Nothing new joins once discovery has stopped; then every member goes.
    manager->stopDiscovery();
    disconnectAll(*manager);
    setDevicesManager(nullptr);
    manager.reset();
    simControl.reset();
    setRecentValues(nullptr);
    return 0;
}
