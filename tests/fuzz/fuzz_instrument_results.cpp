// The parse of an instrument's settings and result replies into a reading,
// and the records clients get from it.
// Input: a byte choosing the type, a byte choosing the kind of reading
// (sound, vibration, weather), then the settings reply, "\n", the current
// results reply, "\n", the averaged results reply. The link refuses
// replies that are not UTF-8, so such inputs are left out.
#include "Device/DeviceInfo.h"
#include "Measurement/measurement.h"
#include "fuzzSupport.h"
#include "common/jsonText.h"
#include "instrumentInputs.h"

#include <cstdint>
#include <memory>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorral;
    fuzz::quietLog();
    fuzz::Pieces input(data, size);
    auto info = std::make_shared<DeviceInfo>();
    info->serial = "12345";
    info->type = fuzz::instrumentTypes[input.choice(fuzz::instrumentTypes.size())];
    const auto kind = static_cast<MeasurementType>(input.choice(3));
    MeasurementArgs args;
    args.deviceInfo = info;
    args.measurementType = kind;
    args.general = input.upTo('\n');
    args.values = input.upTo('\n');
    args.averaged = input.rest();
    // The link hands on only replies that are UTF-8.
    for (const auto* reply : {&args.general, &args.values, &args.averaged}) {
        if (!isValidUtf8(*reply)) return 0;
    }
    args.rollingtimes = {1, 60};
    Measurement reading(std::move(args));
    reading.parse();
    (void)reading.get().toJson().dump();
    try {
        (void)reading.getaveraged().toJson().dump();
    } catch (const std::logic_error&) {
    }
    (void)reading.text();
    return 0;
}
