#pragma once
// How much an action asks of a client that holds no valid login token.
// The access-point subnet is the gateway box's own network: the addresses
// whose text begins with "192.168.5.".

namespace quorral {

enum class EtokenRequireLevel {
    requireOnWifi = 1,         // token needed everywhere but on the access-point subnet
    requireOnAccessPoint = 2,  // token needed from every address
    NeverRequire = 3,          // no token needed
};

}  // namespace quorral
