/*
 * Matches a client's JSON serials against a snapshot of the registry, leaving each comparison to
 * the member's own equalsSerial.
 */
#include "Device/deviceSelection.h"

#include "common/truthy.h"

#include <limits>
#include <stdexcept>

namespace quorral {

bool namesMember(const disConnectable& member, const Json& requested) {
    // Tested first because is_number_integer also holds for unsigned values; 9223372036854775808
    // exceeds the long long range and so names no member instead of turning into another number.
    if (requested.is_number_unsigned()) {
        const auto value = requested.get<unsigned long long>();
        return value <= static_cast<unsigned long long>(std::numeric_limits<long long>::max()) &&
               member.equalsSerial(static_cast<long long>(value));
    }
    if (requested.is_number_integer()) return member.equalsSerial(requested.get<long long>());
    if (requested.is_string()) return member.equalsSerial(requested.get_ref<const std::string&>());
    return false;
}

std::vector<std::shared_ptr<disConnectable>> parse_devices(const Json& requestedDevices, ConnectedDevices& registry) {
    auto members = registry.get_devices();
    if (!truthy(requestedDevices)) return members;

    std::vector<std::shared_ptr<disConnectable>> selected;
    // Members drive the outer loop, so serials 12 and 34 requested as [34, 12, 34] come out as 12,
    // 34. The break also keeps the moved-from pointer from being compared again.
    for (auto& member : members) {
        if (!requestedDevices.is_array()) throw std::invalid_argument("the requested instruments are not a list");
        for (const auto& requested : requestedDevices) {
            if (namesMember(*member, requested)) {
                selected.push_back(std::move(member));
                break;
            }
        }
    }
    return selected;
}

void removedDevice(disConnectable& device, ConnectedDevices& registry) { registry.remove_device(device); }

}  // namespace quorral
