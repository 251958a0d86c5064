/*
 * Answers a status request by questioning the instrument over its command set and converting the
 * replies into one JSON record, and uploads setup files after checking their type. The conversions
 * throw on input they cannot interpret, so a caller gets either a complete record or an exception;
 * only a few descriptive values may be absent. Memory size, firmware and device name are cached
 * under a mutex, while the other instrument values are asked for on every request.
 */
#include "Device/DeviceStatus.h"

#include "Device/Device.h"
#include "constants.h"
#include "logger.h"
#include "common/rounding.h"
#include "common/wholeNumber.h"

#include <chrono>
#include <stdexcept>
#include <string>

namespace quorral {

using namespace std::chrono_literals;

long long integrationPeriodSeconds(std::string_view period) {
    // Zero is the one form accepted without a unit; the length check below would reject it.
    if (period == "0") return 0;
    if (period.size() < 2) throw std::invalid_argument("integration period without a number: '" + std::string(period) + "'");
    long long unit = 0;
    switch (period.back()) {
        case 's': unit = 1; break;
        case 'm': unit = 60; break;
        case 'h': unit = 3600; break;
        default: throw std::invalid_argument("integration period with an unknown unit: '" + std::string(period) + "'");
    }
    // Everything before the unit is the number: "15m" gives 15 * 60 = 900 and "2h" gives 7200.
    return parseInteger(period.substr(0, period.size() - 1)) * unit;
}

// The cast comes before the divisions to keep the fraction: 1000 units give 0.488, rounded to 0.5,
// where whole-number division would give 0.
double memoryMegabytes(long long units) { return roundHalfEven(static_cast<double>(units) / 2 / 1024, 1); }

long long freeMemoryPercent(long long freeUnits, long long sizeUnits) {
    if (sizeUnits == 0) throw std::invalid_argument("the memory size is 0");
    const double share = static_cast<double>(freeUnits) / static_cast<double>(sizeUnits);
    // With 3 of 8 units free the share is 37.5 %, which rounds to the even neighbour 38.
    return static_cast<long long>(roundHalfEven(share * 100));
}

long long setupTypeNumber(std::string_view setupBytes) {
    if (setupBytes.size() < 66) throw std::out_of_range("setup file shorter than 66 bytes");
    // Plain char may be signed, so without the casts a byte above 127 would count as negative. The
    // bytes 0xE6 and 0x02 give 230 + 512 = 742.
    return static_cast<unsigned char>(setupBytes[64]) + 256 * static_cast<unsigned char>(setupBytes[65]);
}

DeviceStatus Device::get_device_status() {
    auto& commands = *connection_;
    std::optional<long long> memorySize;
    std::optional<std::string> firmware;
    std::optional<std::string> deviceName;
    {
        // Asked only while unknown; the cache lock is not held during the
        // exchanges, so two requests may both ask and store the same value.
        std::unique_lock guard(cacheMutex_);
        memorySize = memorySize_;
        firmware = firmware_;
        deviceName = deviceName_;
        guard.unlock();
        // A cached size of 0 counts as unknown and is asked for again. If the instrument answers 0
        // once more, freeMemoryPercent throws below.
        if (!memorySize || *memorySize == 0) memorySize = commands.getMemorySize();
        // Without it there is no record: an instrument that does not answer
        // is not asked the rest, each at the cost of a time-out.
        if (!memorySize) throw std::runtime_error("the memory size is unknown");
        // A missing firmware or device name does not fail the request. It is stored as still
        // unknown, so the next request asks again.
        if (!firmware || firmware->empty()) firmware = commands.getFirmware();
        if (!deviceName || deviceName->empty()) deviceName = commands.getDeviceName();
        guard.lock();
        memorySize_ = memorySize;
        firmware_ = firmware;
        deviceName_ = deviceName;
    }

    const auto freeMemory = commands.getFreeMemory();
    if (!freeMemory) throw std::runtime_error("the free memory is unknown");
    if (!memorySize) throw std::runtime_error("the memory size is unknown");
    const long long memoryFree = freeMemoryPercent(*freeMemory, *memorySize);
    const double memoryMb = memoryMegabytes(*memorySize);

    // Any reply other than exactly "1" is reported as stopped.
    const std::string measurementStatus = commands.get_status() == "1" ? "start" : "stopped";

    const auto spectrumType = commands.getSpectrumType();
    if (!spectrumType) throw std::runtime_error("the spectrum type is unknown");
    const std::string measurementType = constants().spectrumTypeName(parseInteger(*spectrumType));

    const auto period = commands.getIntegrationPeriod();
    if (!period) throw std::runtime_error("the integration period is unknown");
    const long long intPeriod = integrationPeriodSeconds(*period);

    // Stays false when there is no cloud connection object at all.
    bool pellora = false;
    if (const auto cloud = pelloraConnection()) pellora = cloud->isConnected();

    const auto battery = commands.getBattery();
    DeviceStatus status = Json::object();
    status["serial"] = info_->serial;
    // This key carries the display name from the identity record, not the type code.
    status["type"] = info_->name;
    status["deviceName"] = orNull(deviceName);
    status["firmware"] = orNull(firmware);
    status["battery"] = orNull(battery);
    status["memorySize"] = memoryMb;
    status["memoryFree"] = memoryFree;
    status["measurementStatus"] = measurementStatus;
    status["measurementType"] = measurementType;
    status["intPeriod"] = intPeriod;
    status["pellora"] = pellora;
    status["status"] = "ok";
    return status;
}

bool Device::checkSetupCompatibility(std::string_view setupBytes) {
    const long long setupType = setupTypeNumber(setupBytes);
    // Compared as decimal text without leading zeros, so the number 742 matches only the type code
    // "742".
    if (std::to_string(setupType) == type_) return true;
    logger().warning("The setup file is not compatible with the device", setupType);
    return false;
}

// The type check comes first so that an incompatible file leaves the instrument untouched, its
// measurement included. Only then is the measurement told to stop, and the upload follows after a
// two-second pause.
SetupWriteResult Device::writeSetup(std::string_view setupBytes, bool overWrite) {
    if (!checkSetupCompatibility(setupBytes)) return SetupWriteResult::Incompatible;
    // Sent whether the instrument measures or not; a failure is logged by
    // the command set and the upload goes on.
    connection_->set_measurement_active(false);
    pauseFor(environment_.pause, 2s);
    return connection_->writeSetup(setupBytes, overWrite) ? SetupWriteResult::Written : SetupWriteResult::Failed;
}

}  // namespace quorral
