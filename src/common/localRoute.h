#pragma once
// The machine's own IPv4 address on the route towards a numeric address,
// found by connecting a UDP socket (which sends nothing).
#include <optional>
#include <string>

namespace quorral {

// None when there is no socket, no such route or `probe` is not a numeric
// IPv4 address (a name would need a lookup, which sends).
std::optional<std::string> routeSourceAddress(const std::string& probe);

}  // namespace quorral
