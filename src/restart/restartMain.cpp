// The restart helper program "restart", installed beside the gateway's
// executable (see restart/restartHelper.h). It takes no arguments.
#include "restart/restartHelper.h"

#include <iostream>

int main() {
    try {
        return quorral::runRestartHelper(quorral::RestartHelperEnv::installed(), std::cerr);
    } catch (const std::exception& e) {
        std::cerr << "restart: " << e.what() << std::endl;
        return 1;
    }
}
