// The restart helper program "restart", installed beside the gateway's
// executable (see restart/restartHelper.h). Its one argument is the process
// id of the gateway that started it.
#include "restart/restartHelper.h"

#include <iostream>

int main(int argc, char** argv) {
    try {
        auto env = quorral::RestartHelperEnv::installed();
        if (argc > 1) {
            env.gatewayPid = quorral::parseGatewayPid(std::vector<std::string>(argv + 1, argv + argc));
            if (!env.gatewayPid) {
                std::cerr << "usage: restart [<process id of the gateway>]" << std::endl;
                return 2;
            }
        }
        return quorral::runRestartHelper(env, std::cerr);
    } catch (const std::exception& e) {
        std::cerr << "restart: " << e.what() << std::endl;
        return 1;
    }
}
