/*
 * Looks up one request parameter and turns a serial of whatever JSON kind into text.
 */
#include "requestActions/storeParams.h"

#include "UserInterface/ClientCommand.h"
#include "UserInterface/Request.h"
#include "numberText.h"

namespace quorral {

// The fallback stands in only for an absent member; an explicit null is returned as null.
Json storeParam(const Request& request, const char* key, Json fallback) {
    const Json params = commandParams(request.command());
    const auto it = params.find(key);
    return it == params.end() ? fallback : *it;
}

std::string serialText(const Json& device) {
    if (device.is_string()) return device.get<std::string>();
    // Tested before the signed case, which also accepts unsigned values: 18446744073709551615
    // would come out there as -1.
    if (device.is_number_unsigned()) return std::to_string(device.get<unsigned long long>());
    if (device.is_number_integer()) return std::to_string(device.get<long long>());
    if (device.is_number_float()) return floatText(device.get<double>());
    return device.dump();
}

}  // namespace quorral
