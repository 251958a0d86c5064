/*
 * Sorts a client into local, hotspot or remote by its address text, then decides from that type
 * and the login flags which pages it may see.
 */
#include "UserInterface/webui/pageAccess.h"

namespace quorral {

std::string clientTypeOf(std::string_view peer, std::string_view ownAddress) {
    // Tested before the subnet prefix below, which the access point's own address would match too.
    if (peer == "127.0.0.1" || peer == "127.0.1.1" || peer == "192.168.5.1" || peer == ownAddress) return "local";
    if (peer.starts_with("192.168.5.")) return "hotspot";
    return "remote";
}

MainPageChoice mainPageChoice(const std::string& clientType, const PageAccess& access) {
    MainPageChoice choice;
    choice.clientType = clientType;
    choice.showMain = ((clientType == "local" || clientType == "hotspot") && !access.alwaysToken) ||
                      access.tokenValid || access.disabledExternalLogin;
    // With login switched off, a remote client without a token is told "hotspot"; a local one
    // stays "local".
    if (access.disabledExternalLogin && !access.tokenValid && clientType != "local") choice.clientType = "hotspot";
    return choice;
}

bool filesPageAllowed(const std::string& clientType, const PageAccess& access) {
    return (clientType == "local" && !access.alwaysToken) || access.tokenValid;
}

}  // namespace quorral
