#pragma once
// The context of one reading: who took it, whether the instrument was
// measuring, when it was made and what kind of reading it is.
#include "Device/DeviceInfo.h"
#include "Measurement/measurementType.h"

#include <memory>

namespace quorral {

// Seconds since 1970-01-01 00:00:00 UTC on the computer's clock, with fractions.
double systemTimeNow();

struct MeasurementContext {
    // The instrument's own identity record, shared with the instrument;
    // never null (a context made without one gets a new empty identity).
    std::shared_ptr<DeviceInfo> deviceInfo = std::make_shared<DeviceInfo>();
    bool Active = true;
    double time = systemTimeNow();
    MeasurementType type = MeasurementType::SOUND;
};

}  // namespace quorral
