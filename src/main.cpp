// Process entry: takes the single-instance lock, brings up the application
// services in their fixed order, announces the gateway on the network and
// runs the tray loop on the main thread until an exit is requested (an API
// restart, Ctrl-C or SIGTERM). Then it disconnects every instrument and
// stops every thread it started.
//
// Options: see commandLine.h (--simulate SCENARIO, --help, --version).
#include "Device/ConnectedDevices.h"
#include "common/threadName.h"
#include "Device/Device.h"
#include "Device/DeviceCommunication.h"
#include "FolderParser.h"
#include "Device/DeviceInfo.h"
#include "Device/DevicePoller.h"
#include "Device/Meteo/Meteo.h"
#include "Device/libusbBackend.h"
#include "FinishProgramManager.h"
#include "Measurement/lastValueContainer.h"
#include "autoFileDownload/fileTransfers.h"
#include "PrintingNotifier.h"
#include "SimControl.h"
#include "SimScenario.h"
#include "SimUsbBackend.h"
#include "UserInterface/trayicon/trayicon.h"
#include "addressBroadcaster/AddressBroadcaster.h"
#include "commandLine.h"
#include "common/allocatorUpkeep.h"
#include "config.h"
#include "constants.h"
#include "common/exitFlag.h"
#include "common/fileDescriptor.h"
#include "common/installationUser.h"
#include "helpers.h"
#include "legacyHandler.h"
#include "loadBuildParams.h"
#include "logger.h"
#include "manager/Manager.h"
#include "pellora/PelloraConnection.h"
#include "restart/restartHelper.h"
#include "singleInstance/SingleInstance.h"
#include "statusNotifier/StatusWidget.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <system_error>
#include <thread>

using namespace quorral;

namespace {

// Blocks the stop signals in this thread and every thread started after it,
// so that they reach the process only through the StopSignalWaiter.
sigset_t blockStopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

// Waits on a thread of its own for the first stop signal and then calls
// `onSignal` there. A signal that arrived before the waiter existed is
// pending and is taken at once. The destructor ends the wait and joins.
class StopSignalWaiter {
public:
    StopSignalWaiter(const sigset_t& signals, std::function<void()> onSignal)
        : signalFd_(::signalfd(-1, &signals, SFD_CLOEXEC)), wakeFd_(::eventfd(0, EFD_CLOEXEC)) {
        if (!signalFd_ || !wakeFd_) throw std::system_error(errno, std::generic_category(), "stop signal waiter");
        thread_ = std::thread([this, onSignal = std::move(onSignal)] {
            nameThisThread("stop-signals");
            pollfd fds[2] = {{signalFd_.get(), POLLIN, 0}, {wakeFd_.get(), POLLIN, 0}};
            while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
            }
            if ((fds[0].revents & POLLIN) != 0) {
                signalfd_siginfo info{};
                if (::read(signalFd_.get(), &info, sizeof info) == sizeof info) {
                    logger().info("Stop signal received:", static_cast<int>(info.ssi_signo));
                }
                onSignal();
            }
        });
    }
    ~StopSignalWaiter() {
        const std::uint64_t one = 1;
        if (::write(wakeFd_.get(), &one, sizeof one) < 0) {
            // Cannot happen for an eventfd below its limit; the join follows anyway.
        }
        thread_.join();
    }
    StopSignalWaiter(const StopSignalWaiter&) = delete;
    StopSignalWaiter& operator=(const StopSignalWaiter&) = delete;

private:
    FileDescriptor signalFd_;
    FileDescriptor wakeFd_;
    std::thread thread_;
};

// The text of --simulate, or of QUORRAL_SIMULATE without the option.
std::optional<std::string> simulationText(const CommandLine& line) {
    if (line.simulate) return line.simulate;
    if (const char* text = std::getenv("QUORRAL_SIMULATE"); text && *text) return std::string(text);
    return std::nullopt;
}

sim::SimScenarioDescription loadScenario(const std::string& scenarioText) {
    if (scenarioText.starts_with("@")) return sim::readScenarioFile(scenarioText.substr(1));
    return sim::parseScenario(scenarioText);
}

// Root in an installation that is another user's takes on that user before
// it opens anything there (see common/installationUser.h). Returns the user
// taken on, or none when the program runs as it was started; throws with
// the one line for the terminal when root cannot become that user.
std::optional<Account> takeOnInstallationUser() {
    if (::geteuid() != 0) return std::nullopt;
    const std::filesystem::path folder = executableFile().parent_path();
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return std::nullopt;
    const auto owner = installationOwner({st.st_uid, st.st_gid, st.st_mode}, AccountLookup::system());
    if (!owner) return std::nullopt;
    try {
        becomeAccount(*owner);
    } catch (const std::exception& e) {
        const std::string user = owner->name.empty() ? "'#" + std::to_string(owner->uid) + "'" : owner->name;
        throw std::runtime_error("This installation (" + folder.string() + ") belongs to " + describeAccount(*owner) +
                                 ", and root cannot become that user here (" + e.what() +
                                 "): run it as that user: sudo -u " + user + " " + (folder / "quorral").string());
    }
    return owner;
}

// The end of the instruments: every registry member present now is
// disconnected in registry order (a failing member is logged and the walk
// goes on, so that no instrument is left running), then the pollers are
// joined. Returns false when a member failed.
bool disconnectAll(DeviceCommunication& manager) {
    bool allDone = true;
    const auto members = manager.connectedDevices().get_devices();
    for (const auto& member : members) {
        try {
            member->disconnected();
        } catch (const std::exception& e) {
            logger().error("Disconnecting at exit failed:", e.what());
            allDone = false;
        }
    }
    for (const auto& member : members) {
        if (const auto device = std::dynamic_pointer_cast<Device>(member)) device->stopAndJoin();
        if (const auto station = std::dynamic_pointer_cast<Meteo>(member)) station->join();
    }
    joinAllPollers();
    return allDone;
}

// After start-up: the tray icon and the broadcaster, each stopped by the
// exit (at once when the exit ran while they were made), then the tray loop
// until the exit.
void runUntilExit(Manager& managerObj, NotifierList& notifiers, std::optional<TrayIcon>& trayicon,
                  std::optional<AddressBroadcaster>& broadcaster) {
    if (managerObj.uiAddress) {
        trayicon.emplace(&notifiers, &finishProgramManager(), *managerObj.uiAddress);
    } else {
        trayicon.emplace(&notifiers, &finishProgramManager());
    }
    // Called at once when the exit has run meanwhile: the loop then
    // returns at once.
    finishProgramManager().addFinishCallback([&trayicon] { trayicon->stop(); });

    std::optional<std::string> broadcast_serial;
    if (!constants().GX580Serial.empty()) {
        broadcast_serial = constants().GX580Serial;
        logger().info("Using GX580 serial for broadcast: " + *broadcast_serial);
    }
    AddressBroadcaster::Options announce;
    announce.port = managerObj.tcp_port;
    announce.broadcast_port = 37020;
    announce.broadcast_interval = std::chrono::seconds(5);
    announce.ui_address = managerObj.uiAddress;
    announce.serial = broadcast_serial;
    announce.websocket_port = managerObj.wsPort;
    announce.version = constants().quorralVersion;
    announce.publicAddressProbe = publicAddressProbe();
    broadcaster.emplace(std::move(announce));
    if (!exitRequested()) broadcaster->start();
    finishProgramManager().addFinishCallback([&broadcaster] { broadcaster->stop(); });

    try {
        trayicon->run();
    } catch (const std::exception& e) {
        logger().error("Restart loop error", e.what());
    }
    // The exit callbacks may still be stopping the broadcast on the
    // thread that asked for the exit; this waits for that, so that no
    // datagram follows the exit.
    broadcaster->stop();
}

}  // namespace

int main(int argc, char** argv) {
    // The command line first: the usage, the version and a mistyped option
    // touch nothing else.
    const CommandLine line = readCommandLine(argc, argv, std::cerr);
    switch (line.action) {
        case CommandLine::Action::help:
            std::cout << usageText(programName(argc, argv));
            return 0;
        case CommandLine::Action::version:
            std::cout << constants().quorralVersion << std::endl;
            return 0;
        case CommandLine::Action::usageError:
            return 2;
        case CommandLine::Action::run:
            break;
    }
    setLaunchPath(argv[0]);
    // Before any file, log, lock or device: whose installation this is.
    std::optional<Account> installationUser;
    try {
        installationUser = takeOnInstallationUser();
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
    const sigset_t stopSignals = blockStopSignals();

    // One running copy per machine. The lock comes before anything else:
    // a second copy must neither write to the running copy's logs nor
    // probe the instruments that the running copy holds.
    std::optional<SingleInstance> me;
    try {
        me.emplace();
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }

    std::optional<sim::SimScenarioDescription> simulation;
    try {
        if (const auto scenarioText = simulationText(line)) simulation = loadScenario(*scenarioText);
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
    if (installationUser) {
        const std::string line = "Running as " + describeAccount(*installationUser) +
                                 ", the user of this installation, not as root";
        std::cout << line << std::endl;
        logger().info(line);
    }
    // Free heap memory goes back to the system each minute; the figures go to the log.
    const AllocatorUpkeep allocatorUpkeep(
        [](const HeapFigures& heap) { logger().info(LogType{"general"}, heapFiguresText(heap)); });
    config();
    finishProgramManager();
    // The tray icon and the broadcaster that the exit stops; they are
    // created once start-up is through.
    std::optional<TrayIcon> trayicon;
    std::optional<AddressBroadcaster> broadcaster;
    // A stop signal asks for the exit like any other exit request, at any
    // moment from here on: during start-up it ends the start-up's waits, and
    // what start-up has not created yet is not created.
    StopSignalWaiter signals(stopSignals, [] { finishProgramManager().request_exit(); });
    fixServiceUnit(constants().GX580Serial);
    if (const auto warning = installationFileWarning(constants()); !warning.empty()) logger().warning(warning);
    for (const auto& line : unconfiguredServices(constants())) logger().info(line);
    // Deleting an instrument file finds the file's folder in the folder tree.
    FolderParser::installFolderLocator();

    // The recent-values store, before the devices manager: the instruments
    // that its first scan finds record into it at once. The manager obtains
    // the same store.
    try {
        LastValueContainer::instance();
    } catch (const std::exception& e) {
        logger().error("The recent-values store cannot be opened:", e.what());
        std::cerr << "The recent-values store cannot be opened: " << e.what() << std::endl;
        return 1;
    }
    // Loading the history leaves the memory it read through free: it goes
    // back to the system now, not a minute later. (No heap line: the heap
    // of a gateway that has not started its instruments yet says little.)
    AllocatorUpkeep::trim();

    // The devices manager, with USB monitoring and the first scan: the
    // simulator's devices with --simulate, else libusb.
    std::unique_ptr<sim::SimControl> simControl;
    DevicesManagerEnvironment devicesEnvironment;
    MeteoEnvironment meteoEnvironment;
    // The exit ends a weather-station search or set-up under way at once.
    meteoEnvironment.cancel = exitStopToken();
    try {
        if (simulation) {
            auto scenario =
                std::make_shared<sim::SimScenario>(*simulation, sim::SimScenario::clockFor(*simulation, false));
            simControl = std::make_unique<sim::SimControl>(scenario, constants().basePath / "simulator");
            devicesEnvironment.backend = std::make_shared<sim::SimUsbBackend>(scenario);
            logger().info("Simulated USB devices:", static_cast<int>(scenario->devices().size()));
            // The port search sees the simulated station's terminal as its
            // USB-serial adapter; without a station it finds no port.
            meteoEnvironment.listPorts = scenario->meteo() ? sim::simSerialPorts(scenario->meteo())
                                                           : SerialPortLister([] { return std::vector<SerialPortInfo>{}; });
        } else {
            try {
                devicesEnvironment.backend = std::make_shared<LibusbBackend>();
            } catch (const UsbError& e) {
                // No instrument can be found, but the API and the rest run:
                // the scan reports the missing USB library.
                logger().error("libusb could not be started:", e.what());
                devicesEnvironment.backend = std::make_shared<UnavailableUsbBackend>(e.code(), e.what());
            }
        }
        devicesEnvironment.weatherStation = [meteoEnvironment] { return probeMeteo(meteoEnvironment); };
    } catch (const std::exception& e) {
        logger().error("USB cannot be reached:", e.what());
        std::cerr << "USB cannot be reached: " << e.what() << std::endl;
        LastValueContainer::instance().stop();
        return 1;
    }
    // The instruments' file side, before the devices manager: the step
    // calculator and the automatic downloader over database.db and the store
    // folder, which mirrors every instrument once it is started and lets go
    // of one that goes.
    auto transfers = std::make_unique<FileTransfers>(constants().basePath);
    setFileTransfers(transfers.get());
    devicesEnvironment.started = [files = transfers.get()](const std::shared_ptr<Device>& device) {
        files->instrumentStarted(device->serial(), device->info().name, device->connection());
    };
    devicesEnvironment.devices.device.tornDown = [files = transfers.get()](Device& device) {
        files->instrumentGone(device.serial(), device.connection());
    };
    // Each suitable instrument's cloud link.
    devicesEnvironment.devices.device.makePelloraLink = startPelloraConnection;
    auto devices = std::make_unique<DeviceCommunication>(std::move(devicesEnvironment));
    setDevicesManager(devices.get());

    // Notifiers: the status window, standard output, then the log.
    StatusWidget statusWidget;
    PrintNotifier printer;
    NotifierList notifiers({&statusWidget, &printer, &logger()});

    int status = 0;
    try {
        // An exit asked for during start-up ends it early; the exit ran
        // before the tray icon existed, so no loop is entered.
        Manager* started = exitRequested() ? nullptr : &Manager::instance(&notifiers);
        if (started != nullptr && !exitRequested()) {
            runUntilExit(*started, notifiers, trayicon, broadcaster);
        }
        logger().warning("Exiting Quorral");
    } catch (const std::exception& e) {
        // Start-up failed: the program ends with the failure, after it has
        // stopped what was already running.
        std::cerr << e.what() << std::endl;
        logger().error("Start-up failed:", e.what());
        status = 1;
    }
    // From here on no exit or restart runs: one that is under way on another
    // thread has finished its callbacks, a delayed one is dropped, and later
    // requests are ignored. The tray icon and the broadcaster that the
    // callbacks reach may then go.
    finishProgramManager().close();

    // Whatever way the loop ended, nothing keeps running. No new member
    // joins once discovery has stopped; then every member goes, then the
    // servers (a manager whose start-up failed included), and only then the
    // objects that requests reach.
    if (broadcaster) broadcaster->stop();
    devices->stopDiscovery();
    if (!disconnectAll(*devices)) status = 1;
    if (Manager* started = Manager::current()) started->stop();
    setDevicesManager(nullptr);
    devices.reset();
    // The automatic downloader outlives the devices manager in the actions
    // that hold it; its threads end here all the same.
    transfers->stop();
    setFileTransfers(nullptr);
    transfers.reset();
    simControl.reset();
    // Last, after the instruments' final records: stores what is queued.
    LastValueContainer::instance().stop();
    if (status == 0 && finishProgramManager().endsForRestart() && runsAsService()) {
        // The service's unit starts the gateway again on this status, also
        // where the restart helper could not ask systemd to.
        logger().info("Ending with status " + std::to_string(restartExitStatus) +
                      ": the service manager starts the gateway again");
        status = restartExitStatus;
    }
    return status;
}
