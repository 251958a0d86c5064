// Stands in for the link's base exchange while that unit is not part of the
// tree: the command-set tests use a scripted link that replaces every
// exchange, but its construction needs the base's constructor.
#include "Device/ConnectionInterface.h"

#include <stdexcept>

namespace quorral {

ConnectionInterface::ConnectionInterface(int defaultTimeout, int bufferSize)
    : defaultTimeout_(defaultTimeout), bufferSize_(bufferSize) {
    if (bufferSize <= 0) throw std::invalid_argument("bufferSize must be positive");
}

Bytes ConnectionInterface::read_single(std::string_view, bool, int) {
    throw std::logic_error("the link's own exchange is not part of this build");
}

bool ConnectionInterface::checkResponse(std::string_view command, std::string_view response) const {
    return command.substr(0, 2) == response.substr(0, 2);
}

std::string ConnectionInterface::read_singleStr(std::string_view, bool, int) {
    throw std::logic_error("the link's own exchange is not part of this build");
}

}  // namespace quorral
