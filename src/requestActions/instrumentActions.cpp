/*
 * Holds helpers that the actions share: reading command parameters, matching registry members to
 * serials, and reaching the result store. The only state kept here is one atomic pointer to a
 * substitute store. resultStore reads it at each call, so a switch by setResultStore takes effect
 * at the next call, and null selects the process-wide store.
 */
#include "requestActions/instrumentActions.h"

#include "Device/deviceSelection.h"

#include "Device/Device.h"
#include "Device/DeviceCommunication.h"
#include "Device/Meteo/Meteo.h"
#include "Measurement/lastValueContainer.h"
#include "dispatch/ClientCommand.h"
#include "dispatch/Request.h"
#include "autoFileDownload/DownloadStepCalculator.h"
#include "config.h"
#include "common/truthy.h"

#include <atomic>
#include <limits>
#include <stdexcept>

namespace quorral {

namespace {

std::atomic<LastValueContainer*> storeInPlace{nullptr};

}  // namespace

EtokenRequireLevel readOnlyTokenLevel() {
    // A missing setting counts as on, so by default no token is required.
    return truthy(config().get("disabledExternalLogin", true)) ? EtokenRequireLevel::NeverRequire
                                                               : EtokenRequireLevel::requireOnWifi;
}

Json commandParameter(const Request& request, const char* key, Json fallback) {
    Json params = commandParams(request.command());
    // The fallback is for an absent key only; a key present with null gives null.
    const auto it = params.find(key);
    return it == params.end() ? std::move(fallback) : std::move(*it);
}

bool listNamesMember(const disConnectable& member, const Json& requested) {
    if (!requested.is_array()) throw std::invalid_argument("the list of instruments is not a list");
    for (const auto& element : requested) {
        if (namesMember(member, element)) return true;
    }
    return false;
}

std::shared_ptr<Device> asInstrument(const std::shared_ptr<disConnectable>& member) {
    return std::dynamic_pointer_cast<Device>(member);
}

std::optional<std::string> memberSerial(const disConnectable& member) {
    if (const auto* device = dynamic_cast<const Device*>(&member)) return device->serial();
    if (const auto* station = dynamic_cast<const Meteo*>(&member)) return station->serial();
    return std::nullopt;
}

void noteInteractiveUse(DownloadStepCalculator* dsc, const std::string& serial) {
    if (dsc) dsc->updateReadTime(serial);
}

std::vector<std::shared_ptr<Device>> namedInstruments(const Json& requested) {
    std::vector<std::shared_ptr<Device>> named;
    for (auto& device : devices_manager().kvDevices()) {
        if (namesMember(*device, requested)) named.push_back(std::move(device));
    }
    return named;
}

LastValueContainer& resultStore() {
    if (auto* store = storeInPlace.load(std::memory_order_acquire)) return *store;
    return LastValueContainer::instance();
}

// Only the address is kept, so the store must stay alive while it is in place or still in use. The
// release here pairs with the acquire in resultStore, so a thread that sees the new pointer also
// sees what was written to the store before this call.
void setResultStore(LastValueContainer* store) { storeInPlace.store(store, std::memory_order_release); }

}  // namespace quorral
