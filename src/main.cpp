// Process entry: takes the single-instance lock, brings up the application
// services in their fixed order, announces the gateway on the network and
// runs the tray loop on the main thread until an exit is requested (an API
// restart, Ctrl-C or SIGTERM). Then it disconnects every instrument and
// stops every thread it started.
#include "Device/ConnectedDevices.h"
#include "Device/DeviceInfo.h"
#include "FinishProgramManager.h"
#include "PrintingNotifier.h"
#include "UserInterface/trayicon/trayicon.h"
#include "addressBroadcaster/AddressBroadcaster.h"
#include "config.h"
#include "constants.h"
#include "helpers.h"
#include "legacyHandler.h"
#include "loadBuildParams.h"
#include "logger.h"
#include "manager/Manager.h"
#include "singleInstance/SingleInstance.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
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
        if (signalFd_ < 0 || wakeFd_ < 0) {
            const int err = errno;
            closeAll();
            throw std::system_error(err, std::generic_category(), "stop signal waiter");
        }
        thread_ = std::thread([this, onSignal = std::move(onSignal)] {
            pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
            while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
            }
            if ((fds[0].revents & POLLIN) != 0) {
                signalfd_siginfo info{};
                if (::read(signalFd_, &info, sizeof info) == sizeof info) {
                    logger().info("Stop signal received:", static_cast<int>(info.ssi_signo));
                }
                onSignal();
            }
        });
    }
    ~StopSignalWaiter() {
        const std::uint64_t one = 1;
        if (::write(wakeFd_, &one, sizeof one) < 0) {
            // Cannot happen for an eventfd below its limit; the join follows anyway.
        }
        thread_.join();
        closeAll();
    }
    StopSignalWaiter(const StopSignalWaiter&) = delete;
    StopSignalWaiter& operator=(const StopSignalWaiter&) = delete;

private:
    void closeAll() {
        if (signalFd_ >= 0) ::close(signalFd_);
        if (wakeFd_ >= 0) ::close(wakeFd_);
    }

    int signalFd_;
    int wakeFd_;
    std::thread thread_;
};

// Disconnects every registry member present now, in registry order. A
// member whose teardown fails is logged and the walk goes on, so that no
// instrument is left running. Returns false when one failed.
bool disconnectAll(ConnectedDevices& registry) {
    bool allDone = true;
    for (const auto& member : registry.get_devices()) {
        try {
            member->disconnected();
        } catch (const std::exception& e) {
            logger().error("Disconnecting at exit failed:", e.what());
            allDone = false;
        }
    }
    return allDone;
}

}  // namespace

int main(int, char** argv) {
    const sigset_t stopSignals = blockStopSignals();
    setLaunchPath(argv[0]);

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

    // Devices manager: not part of this build yet. It is made here, after
    // the lock and before the manager, and starts USB monitoring and the
    // first scan; its members join ConnectedDevices::instance().

    // Notifiers: standard output, then the log. The status window, when it
    // is part of the build, comes first in this list.
    PrintNotifier printer;
    NotifierList notifiers({&printer, &logger()});

    Manager* managerObj = nullptr;
    std::optional<TrayIcon> trayicon;
    std::optional<AddressBroadcaster> broadcaster;
    int status = 0;
    try {
        managerObj = &Manager::instance(&notifiers);

        if (managerObj->uiAddress) {
            trayicon.emplace(&notifiers, &finishProgramManager(), *managerObj->uiAddress);
        } else {
            trayicon.emplace(&notifiers, &finishProgramManager());
        }
        finishProgramManager().addFinishCallback([&trayicon] { trayicon->stop(); });

        std::optional<std::string> broadcast_serial;
        if (!constants().GX580Serial.empty()) {
            broadcast_serial = constants().GX580Serial;
            logger().info("Using GX580 serial for broadcast: " + *broadcast_serial);
        }
        AddressBroadcaster::Options announce;
        announce.port = managerObj->tcp_port;
        announce.broadcast_port = 37020;
        announce.broadcast_interval = std::chrono::seconds(5);
        announce.ui_address = managerObj->uiAddress;
        announce.serial = broadcast_serial;
        announce.websocket_port = managerObj->wsPort;
        announce.version = constants().quorralVersion;
        announce.publicAddressProbe = publicAddressProbe();
        broadcaster.emplace(std::move(announce));
        broadcaster->start();
        finishProgramManager().addFinishCallback([&broadcaster] { broadcaster->stop(); });

        // A stop signal asks for the exit like any other exit request: the
        // tray loop ends and the broadcast stops. Signals that came during
        // start-up are pending and end the loop at once.
        StopSignalWaiter signals(stopSignals, [] { finishProgramManager().request_exit(); });
        try {
            trayicon->run();
        } catch (const std::exception& e) {
            logger().error("Restart loop error", e.what());
        }
        // The exit callbacks may still be stopping the broadcast on the
        // thread that asked for the exit; this waits for that, so that no
        // datagram follows the exit.
        broadcaster->stop();
        logger().warning("Exiting Quorral");
        if (!disconnectAll(ConnectedDevices::instance())) status = 1;
    } catch (const std::exception& e) {
        // Start-up failed: the program ends with the failure, after it has
        // stopped what was already running.
        std::cerr << e.what() << std::endl;
        logger().error("Start-up failed:", e.what());
        disconnectAll(ConnectedDevices::instance());
        status = 1;
    }

    // Whatever way the loop ended, nothing keeps running: an exit callback
    // may still be at work on the thread that requested the exit, so the
    // stops below wait for it (stop is safe from several threads).
    if (broadcaster) broadcaster->stop();
    // A manager whose start-up failed is stopped all the same.
    if (Manager* started = Manager::current()) started->stop();
    return status;
}
