// Process entry: brings up the application services in their fixed order,
// then runs until an exit is requested (Ctrl-C or SIGTERM).
#include "Device/DeviceInfo.h"
#include "FinishProgramManager.h"
#include "PrintingNotifier.h"
#include "config.h"
#include "constants.h"
#include "helpers.h"
#include "legacyHandler.h"
#include "loadBuildParams.h"
#include "logger.h"

#include <csignal>
#include <iostream>
#include <pthread.h>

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

}  // namespace

int main(int, char** argv) {
    const sigset_t stopSignals = blockStopSignals();
    setLaunchPath(argv[0]);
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

    int signal = 0;
    sigwait(&stopSignals, &signal);
    finishProgramManager().request_exit();
    logger().warning("Exiting Quorral");
    return 0;
}
